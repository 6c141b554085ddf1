#pragma once
// The language of norv-share-cli: of its messages, of the failures and warnings it prints, and of what
// the shares it publishes carry (their generated titles, their Markdown message).
#include "app/i18n.h"

#include <QString>
#include <functional>
#include <optional>

namespace norv::cli {

// The value of an environment variable; empty when it is unset.
using Environment = std::function<QString(const char* name)>;
Environment processEnvironment();

// The language chosen, first match wins: --lang, the desktop app's stored choice, then the environment
// as the C library reads it (the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty decides;
// a language without a dictionary, "C" and "POSIX" read as English).
app::UiLocale chooseLanguage(const std::optional<app::UiLocale>& flag,
                             const std::optional<app::UiLocale>& stored, const Environment& environment);

// The desktop app's stored interface language in this user's data folder, read without creating
// anything; nothing when there is none or it cannot be read.
std::optional<app::UiLocale> storedLanguage();

// The interface language a --lang value names (a code such as "de" or a tag such as "pt-BR" or
// "zh_TW"); nothing for a value that names none.
std::optional<app::UiLocale> languageOfFlag(const QString& value);

} // namespace norv::cli
