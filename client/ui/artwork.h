#pragma once

#include <cstddef>

// The pictures built into the client: encoded PNG or JPEG bytes made by scripts/make-artwork
// from data/artwork/ and embedded by the build.

struct EmbeddedPicture {
    const unsigned char* data;
    std::size_t size;
};

namespace artwork {
extern const EmbeddedPicture about;        // the About box, JPEG 289x215
extern const EmbeddedPicture banner;       // the main window's banner, PNG 289x62
extern const EmbeddedPicture add_allowed;  // the schedule page's buttons, PNG 24x24 with alpha
extern const EmbeddedPicture add_forbidden;
extern const EmbeddedPicture reset;
}  // namespace artwork
