#pragma once
// Host file names seen as DOS names.  A DOS name is 8.3, upper case, in
// CP437 bytes.  A host name that already is one (once its ASCII letters are
// upper-cased and its UTF-8 turned into CP437) shows as itself; any other
// gets an alias of the LONGNA~1.EXT kind, numbered so that the same
// directory content always gives the same aliases.

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/Text.h"

// A name in the form DOS keeps in a directory entry and matches against:
// eight base bytes and three extension bytes, padded with blanks.
using FcbName = std::array<uint8_t, 11>;

[[nodiscard]] std::string StringOfText(TextView text);

// CP437 bytes to UTF-8, for the host name of a file that DOS creates.
[[nodiscard]] std::string Cp437ToUtf8(const std::string& cp437);
// UTF-8 to CP437 where the page has the character; a byte that is not part
// of a character it can show is kept as it is.
[[nodiscard]] std::string Utf8ToCp437Leniently(const std::string& utf8);

// The host name as a plain DOS name, when it is a valid 8.3 name.
[[nodiscard]] std::optional<std::string> PlainDosNameOf(const std::string& hostName);
// The same into `dosName`, and into `fcb` as FcbNameOf would give it;
// false (and both left as they were) when the name is none.
[[nodiscard]] bool PlainDosNameInto(const std::string& hostName, std::string& dosName, FcbName& fcb);
// The same for a name in CP437 bytes, as a FAT entry holds it: what
// PlainDosNameInto gives for the name turned into UTF-8 (Cp437ToUtf8).
[[nodiscard]] bool PlainDosNameOfCp437Into(const std::string& cp437, std::string& dosName, FcbName& fcb);

// The DOS name of every host name of one directory, in the same order:
// plain names first (in sorted host-name order, so of A.COM and a.com the
// first one sorted keeps the plain name), then aliases numbered in the same
// order.  No two names of the result are equal.
[[nodiscard]] std::vector<std::string> AssignDosNames(const std::vector<std::string>& hostNames);

// How DOS reads a name it is given: ASCII letters upper-cased, the base cut
// to 8 characters and the extension to 3.  Empty when DOS would refuse the
// name: no base, a second dot, or a character not allowed in a file name
// (wildcards count as not allowed).
[[nodiscard]] std::optional<std::string> CanonicalDosName(const std::string& given);

// Whether `name` can stand as it is for one step of a host path: not
// empty, not "." or "..", and without a slash, a backslash or a NUL.  A
// path made of such steps, normalised, never climbs above where it starts.
[[nodiscard]] bool IsPlainPathStep(const std::string& name);
// `name` when it is a plain step, else "_": for a name that a host path
// cannot carry as it is and that has no alias to stand for it.
[[nodiscard]] std::string PlainPathStepOf(const std::string& name);

[[nodiscard]] FcbName FcbNameOf(const std::string& dosName);
// A search pattern's last component as DOS expands it: "*" fills the rest of
// its part with "?", so "*.*" matches every name and "*" only names without
// an extension.
[[nodiscard]] FcbName FcbPatternOf(const std::string& pattern);
// "?" matches any byte, the blank padding included, as in DOS.
[[nodiscard]] bool FcbMatches(const FcbName& pattern, const FcbName& name);
// A pattern of "?" only, as "*.*" gives: one that every name matches.
[[nodiscard]] bool MatchesEveryName(const FcbName& pattern);
