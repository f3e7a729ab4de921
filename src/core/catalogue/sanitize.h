// The one rule that makes any text safe as a single file or folder name on every system.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::catalogue {

/// The longest name, in bytes, that the usual file systems allow for one path component
/// (ext4, btrfs, XFS, APFS; NTFS counts 255 UTF-16 units, which is never fewer characters).
inline constexpr size_t kNameMaxBytes = 255;

/// The text as one safe path component: NFC-normalised; control characters deleted;
/// "/" and "\" become "-", ":" becomes " -", '"' becomes "'"; < > | ? * deleted; runs of white
/// space become one space and both ends are trimmed; cut to `limit` UTF-16 code units (a
/// surrogate pair that straddles the limit is dropped whole) and trimmed again; then cut to at
/// most `maxBytes` bytes of UTF-8 at the end of a whole character (a user-perceived one: an
/// emoji sequence or a letter with its accents goes whole) and trimmed again; trailing dots
/// and spaces removed; "_" when nothing is left; "_" appended to a reserved device name
/// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any letter case). Invalid UTF-8 becomes U+FFFD.
std::string sanitizeName(std::string_view text, int limit = 80, size_t maxBytes = kNameMaxBytes);

/// The Unicode lower-case form of a name (root locale), for comparisons that ignore case.
std::string lowerName(std::string_view text);

/// The synced-lyrics side file of an audio file: its last extension (a final "." with no
/// ".", "/" or "\\" after it) replaced by ".lrc"; a path without one gets ".lrc" appended,
/// so the side file never takes the audio file's own name.
std::string lyricsSidePath(std::string_view audioPath);

}  // namespace kelvora::catalogue
