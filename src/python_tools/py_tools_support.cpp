#include "py_tools_support.hpp"

#include <cstring>

#include "lib/python/py_arguments.hpp"
#include "lib/python/py_failure.hpp"
#include "stored.hpp"

namespace quorvelin::tools {

int FileName::convert(PyObject* object, void* out) {
    auto* name = static_cast<FileName*>(out);
    if (object == nullptr) {  // the converter's clean-up call
        Py_CLEAR(name->encoded_);
        return 1;
    }
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(object, &encoded) == 0) return 0;
    Py_XSETREF(name->encoded_, encoded);
    return Py_CLEANUP_SUPPORTED;
}

HashConfig package_config() noexcept {
    HashConfig config;
    config.diagnostics = false;
    return config;
}

std::optional<std::uint8_t> checked_threshold(int threshold) {
    if (threshold < 0 || threshold > 100) {
        raise_error(PyExc_ValueError,
                    "threshold must be a whole number from 0 to 100, not " + std::to_string(threshold));
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(threshold);
}

std::optional<cli::PairRule> checked_rule(int threshold, int significance) {
    const auto least = checked_threshold(threshold);
    if (!least) return std::nullopt;
    // The tool's bound for -s: far above any significance two filters reach.
    if (significance < 0 || significance > 1000) {
        raise_error(PyExc_ValueError,
                    "significance must be a whole number from 0 to 1000, not " + std::to_string(significance));
        return std::nullopt;
    }
    return cli::PairRule{ReachTable(*least), static_cast<std::uint32_t>(significance)};
}

std::optional<cli::Record> decoded_argument(const char* parameter, std::span<const std::uint8_t> bytes) {
    auto record = cli::decode_record(bytes, {});
    if (!record) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": " + record.error());
        return std::nullopt;
    }
    return std::move(record).value();
}

PyObject* raise_os_error(int error_number, const char* reason, const std::string& path) {
    PyObject* name = path_object(path);
    PyObject* number = error_number != 0 ? PyLong_FromLong(error_number) : Py_NewRef(Py_None);
    PyObject* error = number != nullptr
                          ? PyObject_CallFunction(PyExc_OSError, "OsO", number,
                                                  reason != nullptr ? reason : std::strerror(error_number), name)
                          : nullptr;
    Py_XDECREF(number);
    Py_DECREF(name);
    if (error == nullptr) python_api_failed();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

PyObject* path_object(std::string_view path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) python_api_failed();
    return text;
}

PyObject* fingerprint_object(const cli::RecordView& record) {
    const auto bytes = cli::serialized(record);
    PyObject* result =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    if (result == nullptr) python_api_failed();
    return result;
}

}  // namespace quorvelin::tools
