// The one table of texts that the screens show (ui/strings.json, compiled in), and the message
// formatter. The page reads the same file, so the window, `kelvora serve` and `kelvora get`
// word everything alike.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvora::app {

/// The text of a key; the key itself when the table has no such key.
const std::string& text(std::string_view key);
/// Whether the table has the key.
bool hasText(std::string_view key);
/// Every key with its text.
const std::map<std::string, std::string, std::less<>>& textTable();

/// The key's text with every {name} replaced by the value of that name; a name without a value
/// becomes empty text. Values go in unchanged.
std::string formatMessage(std::string_view key, const std::map<std::string, std::string>& values = {});
/// The same over a text instead of a key.
std::string formatText(std::string_view text, const std::map<std::string, std::string>& values);

/// The word shown for a queue state ("Waiting" for queued, "Done" for done …); the state itself
/// when it has no word.
const std::string& stateWord(std::string_view state);

}  // namespace kelvora::app
