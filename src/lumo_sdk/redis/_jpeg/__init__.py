"""The product's JPEG codec: restart markers at each MCU row, and a decode on several cores."""
