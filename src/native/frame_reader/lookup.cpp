#include "lookup.hpp"

#include <cstdint>

namespace lumo {

#if LUMO_DIRECT_INSTANCE_LOOKUP

namespace {

PyDictObject *instance_dict(PyObject *self) {
    const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    PyObject **dictptr =
        offset > 0 ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset)
                   : _PyObject_GetDictPtr(self);
    if (dictptr == nullptr || *dictptr == nullptr || !PyDict_CheckExact(*dictptr)) {
        return nullptr;
    }
    return reinterpret_cast<PyDictObject *>(*dictptr);
}

PlainReader &slot_for(ModuleState *state, const PyDictObject *dict) {
    const auto address = reinterpret_cast<std::uintptr_t>(dict);
    return state->plain_readers[(address >> 6) % kPlainReaderSlots];
}

bool type_version_is(const PyTypeObject *type, unsigned int version) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version &&
           version != 0;
}

}  // namespace

const PlainReader *plain_reader(ModuleState *state, PyObject *self) {
    const PyTypeObject *type = Py_TYPE(self);
    const PyDictObject *dict = instance_dict(self);
    if (dict == nullptr) {
        return nullptr;
    }
    const PlainReader &plain = slot_for(state, dict);
    if (plain.dict != dict || plain.dict_version != dict->ma_version_tag || plain.type != type ||
        !type_version_is(type, plain.type_version)) {
        return nullptr;
    }
    return &plain;
}

const PlainReader *refresh_plain_reader(ModuleState *state, PyObject *self) {
    if (const PlainReader *plain = plain_reader(state, self)) {
        return plain;
    }
    PyTypeObject *type = Py_TYPE(self);
    PyDictObject *dict = instance_dict(self);
    if (dict == nullptr || type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    const uint64_t dict_version = dict->ma_version_tag;
    PlainReader found{};
    PyObject *dict_object = reinterpret_cast<PyObject *>(dict);
    for (int i = 0; i < kReaderFieldCount; ++i) {
        PyObject *name = state->field_names[i];
        if (_PyType_Lookup(type, name) != nullptr) {
            return nullptr;
        }
        found.fields[i] = PyDict_GetItemWithError(dict_object, name);
        if (found.fields[i] == nullptr) {
            PyErr_Clear();  // the general lookup will say what is wrong
            return nullptr;
        }
    }
    for (int i = 0; i < kReaderStageCount; ++i) {
        PyObject *name = state->stage_names[i];
        PyObject *attr = _PyType_Lookup(type, name);
        if (attr == nullptr || !function_runs(attr, *state->stage_specs[i]) ||
            PyDict_GetItemWithError(dict_object, name) != nullptr || PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        found.stages[i] = reinterpret_cast<Function *>(attr);
    }
    // A lookup may run code (a key's __eq__) that changes what it looked at.
    if (dict->ma_version_tag != dict_version || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ||
        instance_dict(self) != dict) {
        return nullptr;
    }
    found.dict = dict;
    found.dict_version = dict_version;
    found.type = type;
    found.type_version = type->tp_version_tag;
    PlainReader &slot = slot_for(state, dict);
    slot = found;
    return &slot;
}

#else

const PlainReader *plain_reader(ModuleState *, PyObject *) {
    return nullptr;
}
const PlainReader *refresh_plain_reader(ModuleState *, PyObject *) {
    return nullptr;
}

#endif

}  // namespace lumo
