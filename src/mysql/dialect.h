#pragma once
// The server family the persistence talks to, read once from the first connection's server
// version text, and the few statement spellings that differ between MySQL 8 and MariaDB.
#include <string>
#include <string_view>

namespace quorva::mysql {

enum class Dialect { MySql, MariaDb };

// "MariaDB" in the version text selects MariaDB. Servers older than MySQL 8.0 or MariaDB 10.11
// are refused with "unsupported MySQL server version {}".
Dialect dialect_from_server_info(std::string_view server_info);

// The binary collation of key columns: MySQL's utf8mb4_0900_bin; on MariaDB utf8mb4_nopad_bin,
// since utf8mb4_bin pads ('a' and 'a ' would collide in a key) and 0900 does not exist there.
std::string_view binary_collation(Dialect d);
// The shared row lock of a SELECT: "FOR SHARE", or MariaDB's "LOCK IN SHARE MODE".
std::string_view share_lock(Dialect d);
// A statement text in the server's spelling: every "utf8mb4_0900_bin" and trailing " FOR SHARE"
// rewritten for MariaDB; MySQL's text unchanged.
std::string dialect_statement(Dialect d, std::string_view text);

}  // namespace quorva::mysql
