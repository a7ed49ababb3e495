// src/host/store/backends.h — the two stores behind open_store(); private to the room.
#pragma once
#include <memory>
#include <string>

#include "host/store/store.h"

std::unique_ptr<Store> open_sqlite_store(const StoreOptions& options, const std::string& path, std::string& error);
std::unique_ptr<Store> open_postgres_store(const StoreOptions& options, std::string& error);

constexpr int SQLITE_SCHEMA_VERSION = 3;   // the SQLite file's tables as this receiver writes them
