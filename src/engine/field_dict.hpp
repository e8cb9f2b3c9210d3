// Python dict form of a layer's decoded fields. Needs the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/field_value.hpp"

// Texts (keys, text values, text-list items) decode as strict UTF-8; a text
// that is not valid UTF-8 raises UnicodeDecodeError and no dict is returned.
pybind11::dict fields_to_dict(const FieldMap& fields);

// A text as a Python str, strict UTF-8.
pybind11::str text_to_str(const std::string& s);
