// The password digest stored in user.password and compared in SQL.
#pragma once

#include <string>
#include <string_view>

namespace quro::util {

// Lower-case hex MD5 of the password's bytes followed by the installation's
// salt. The salt is built in; the environment variable QURO_TOKEN_SECRET,
// read once at first use, replaces it when set and not empty. Changing the
// salt makes every stored digest unusable.
std::string Pwd(std::string_view password);

// Test seam: reads QURO_TOKEN_SECRET again. Not safe while Pwd runs elsewhere.
void ReloadTokenSecretForTest();

}  // namespace quro::util
