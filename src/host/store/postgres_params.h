// src/host/store/postgres_params.h — the parameters of one statement, and PostgreSQL's array
// literals for the set statements; private to the room.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class PgParams {
public:
    void text(std::string value) { add(std::move(value), false, 0); }
    void null() { add("", true, 0); }
    void binary(std::string bytes) { add(std::move(bytes), false, 1); }

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values();
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    void add(std::string value, bool null, int format);

    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    std::vector<const char*> pointers_;
    std::vector<int> lengths_, formats_;
};

// {1,2,3}, and {"a","b",NULL} with every element quoted and escaped.
class PgArray {
public:
    void number(int64_t value);
    void boolean(bool value) { element(value ? "t" : "f"); }
    void text(const std::string& value);
    void null() { element("NULL"); }
    std::string done() const { return "{" + body_ + "}"; }

private:
    void element(const std::string& literal);
    std::string body_;
};
