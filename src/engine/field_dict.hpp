// Python dict form of a layer's decoded fields. Needs the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/field_value.hpp"

// Texts (keys, text values, text-list items) decode as UTF-8. Strictly, a
// text that is not valid UTF-8 raises UnicodeDecodeError and no dict is
// returned; with DictText::replace its bad bytes become U+FFFD.
pybind11::dict fields_to_dict(const FieldMap& fields, DictText text = DictText::strict);

// A text as a Python str, UTF-8.
pybind11::str text_to_str(const std::string& s, DictText text = DictText::strict);
