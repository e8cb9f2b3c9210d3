/*
 * Builds a Python dict from a FieldMap, one item per field, turning each value alternative into
 * None, int, float, str, bytes or a list. Keys, text values and text-list items all go through
 * text_to_str, so the strict or replace choice applies to every text alike. A failure at any point
 * raises the pending Python error as error_already_set, and the partly built dict is dropped.
 */
#include "engine/field_dict.hpp"

namespace py = pybind11;

namespace {

py::object value_to_python(const FieldValue& v, DictText text) {
    // The case numbers follow the order of FieldValue's alternatives; an alternative with no case
    // here becomes None.
    switch (v.index()) {
        case 0: return py::none();
        case 1: return py::int_(std::get<1>(v));
        case 2: return py::int_(std::get<2>(v));
        case 3: return py::float_(std::get<3>(v));
        case 4: return text_to_str(std::get<4>(v), text);
        case 5: {
            const auto& b = std::get<5>(v);
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
        case 6: {
            const auto& items = std::get<6>(v);
            // Sized up front and filled by index, with no appends.
            py::list out(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::int_(items[i]);
            return out;
        }
        case 7: {
            const auto& items = std::get<7>(v);
            py::list out(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) out[i] = text_to_str(items[i], text);
            return out;
        }
    }
    return py::none();
}

}  // namespace

py::str text_to_str(const std::string& s, DictText text) {
    // PyUnicode_DecodeUTF8 with no error handler is strict.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()),
                                       text == DictText::replace ? "replace" : nullptr);
    if (!o) throw py::error_already_set();
    // Takes over the new reference that the decode call returned.
    return py::reinterpret_steal<py::str>(o);
}

py::dict fields_to_dict(const FieldMap& fields, DictText text) {
    py::dict d;
    for (const auto& [name, value] : fields) {
        py::str key = text_to_str(name, text);
        py::object v = value_to_python(value, text);
        // PyDict_SetItem does not steal references; key and v still release theirs.
        if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    return d;
}
