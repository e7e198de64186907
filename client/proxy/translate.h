#pragma once

#include <string>

#include <boost/format.hpp>

// The translation lookup of the texts that the proxy's helpers build. The proxy has no toolkit,
// so the client's start-up installs the toolkit's catalog lookup here; until then (and in
// headless tests) every text is returned in English.

/// A function that returns the translation of an English text as UTF-8.
using translator_fn = std::string (*)(const char* english);

/// Makes `fn` the lookup of `translate`; nullptr restores the English texts.
void set_translator(translator_fn fn);

/// The translation of `english` as UTF-8, or `english` itself when there is none.
std::string translate(const char* english);

/// `english` translated and filled with `values` by boost::format ("%1%"-style places); when the
/// translation does not fit the values (a translator's mistake), the English text is filled in
/// instead, so that a catalog can never throw out of an event handler.
template <class... Values>
std::string translate_format(const char* english, const Values&... values) {
    try {
        return (boost::format(translate(english)) % ... % values).str();
    } catch (const boost::io::format_error&) {
        return (boost::format(english) % ... % values).str();
    }
}
