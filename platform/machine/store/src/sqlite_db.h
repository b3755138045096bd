// A thin RAII layer over SQLite: one connection, prepared statements with bound parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace koru::store {

class SqliteDb
{
public:
    // Opens (creating) the file and runs `fixedSchema` on it. Throws StoreError.
    SqliteDb(const std::filesystem::path &file, const char *fixedSchema);
    ~SqliteDb();
    SqliteDb(const SqliteDb &) = delete;
    SqliteDb &operator=(const SqliteDb &) = delete;

    // Runs fixed SQL text of this program (schema, pragmas); never text built from input.
    void execute(const char *fixedSql);
    std::int64_t lastInsertId() const;
    int changes() const; // rows changed by the last statement
    sqlite3 *handle() const { return db_; }
    [[noreturn]] void fail(const char *what) const;

private:
    sqlite3 *db_ = nullptr;
    std::string file_;
};

// A prepared statement, reset and cleared after each use.
class Statement
{
public:
    Statement(SqliteDb &db, const char *fixedSql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, const std::vector<std::uint8_t> &blob);

    bool step(); // true while a row is available
    void run();  // steps to completion and resets
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool isNull(int column) const;

private:
    SqliteDb &db_;
    sqlite3_stmt *stmt_ = nullptr;
};

} // namespace koru::store
