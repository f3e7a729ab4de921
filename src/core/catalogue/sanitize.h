// The one rule that makes any text safe as a single file or folder name on every system.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::catalogue {

/// The text as one safe path component: NFC-normalised; control characters deleted;
/// "/" and "\" become "-", ":" becomes " -", '"' becomes "'"; < > | ? * deleted; runs of white
/// space become one space and both ends are trimmed; cut to `limit` UTF-16 code units (a
/// surrogate pair that straddles the limit is dropped whole) and trimmed again; trailing dots
/// and spaces removed; "_" when nothing is left; "_" appended to a reserved device name
/// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any letter case). Invalid UTF-8 becomes U+FFFD.
std::string sanitizeName(std::string_view text, int limit = 80);

}  // namespace kelvora::catalogue
