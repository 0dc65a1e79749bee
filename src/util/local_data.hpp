// Start-up preparation of the local database: its four tables and the
// administrator account.
#pragma once

#include <string_view>

namespace quro::util {

// The administrator account: the user row with this name.
inline constexpr std::string_view adminUsername = "quro";
// The administrator's password when start-up creates the row and
// ADMIN_INIT_PASSWORD is unset or empty.
inline constexpr std::string_view adminDefaultPassword = "wexhalm";

// Creates the tables that are missing and the administrator row when there is
// none. Runs once, before anything else uses the database; returns only on
// success, every failure ends the process through a fatal log entry.
void initLocalData();

}  // namespace quro::util
