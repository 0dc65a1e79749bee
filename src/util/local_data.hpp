// Start-up preparation of the local database: its four tables and the
// administrator account.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.hpp"
#include "util/sqlite.hpp"
#include "util/start_failure.hpp"

namespace quro::util {

// The administrator account: the user row with this name.
inline constexpr std::string_view adminUsername = "quro";
// The administrator's password when start-up creates the row and
// ADMIN_INIT_PASSWORD is unset or empty.
inline constexpr std::string_view adminDefaultPassword = "wexhalm";

// Creates the tables that are missing, with what table message needs at
// scale (initMessageTable), the administrator row when there is none, and
// puts the file in WAL journal mode. Runs once, before anything else uses
// the database; any failure is a start failure (a file that cannot use WAL
// is only warned about).
std::optional<StartFailure> initLocalData();

// Switches the database file to WAL journal mode (kept in the file).
Error setJournalModeWal(Db& db);

}  // namespace quro::util
