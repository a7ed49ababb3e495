// src/host/store/postgres_params.cpp — statement parameters and array literals.
#include "host/store/postgres_params.h"

// Keeps a statement's parameters in parallel vectors, one index each, and builds array literals
// element by element.
void PgParams::add(std::string value, bool null, int format) {
    lengths_.push_back(static_cast<int>(value.size()));
    values_.push_back(std::move(value));
    nulls_.push_back(null);
    formats_.push_back(format);
}

// Taken after the last add: the strings no longer move.
const char* const* PgParams::values() {
    pointers_.clear();
    // A null pointer marks SQL NULL; an empty string keeps a real pointer.
    for (size_t i = 0; i < values_.size(); ++i) pointers_.push_back(nulls_[i] ? nullptr : values_[i].c_str());
    return pointers_.data();
}

void PgArray::element(const std::string& literal) {
    if (!body_.empty()) body_ += ',';
    body_ += literal;
}

void PgArray::number(int64_t value) { element(std::to_string(value)); }

void PgArray::text(const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        // a"b becomes "a\"b"; the quotes also keep the text NULL apart from null()'s bare NULL.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    element(quoted + "\"");
}
