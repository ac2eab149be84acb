"""What users call: the export command, the documents() iterator, the Arrow
face and the view listing."""
