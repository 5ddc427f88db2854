// The maker's name and web addresses shown in the pages (@AUTHOR@, @AUTHORHOME@,
// @PROJECTHOME@, the about page) and the place of the client program's documentation.
#pragma once

namespace maker {

inline constexpr const char* name = "The ZEDozadoz developers";
inline constexpr const char* home = "https://zedozadoz.example.org/";
inline constexpr const char* projectHome = "https://zedozadoz.example.org/";
// Where "/Quillon/doc/..." is redirected when the web directory has no copy.
inline constexpr const char* onlineDocumentation = "https://zedozadoz.example.org/Quillon/doc/";

}  // namespace maker
