#pragma once

#include <string>

// The translation lookup of the texts that the proxy's helpers build. The proxy has no toolkit,
// so the client's start-up installs the toolkit's catalog lookup here; until then (and in
// headless tests) every text is returned in English.

/// A function that returns the translation of an English text as UTF-8.
using translator_fn = std::string (*)(const char* english);

/// Makes `fn` the lookup of `translate`; nullptr restores the English texts.
void set_translator(translator_fn fn);

/// The translation of `english` as UTF-8, or `english` itself when there is none.
std::string translate(const char* english);
