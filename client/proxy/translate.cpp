#include "client/proxy/translate.h"

namespace {

// Set once at start-up on the client's one thread, before any window exists.
translator_fn g_translator = nullptr;

}  // namespace

void set_translator(translator_fn fn) {
    g_translator = fn;
}

std::string translate(const char* english) {
    return g_translator ? g_translator(english) : std::string(english);
}
