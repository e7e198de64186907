#pragma once

#include <cstddef>

#include <wx/bitmap.h>
#include <wx/imaglist.h>

// The client's pictures: the image list of the three 16x16 tray icons and the two pictures of
// the About box and the main window's banner.

/// The bitmap of encoded PNG or JPEG bytes (the decoder is chosen by the data), in the
/// screen's depth; an invalid bitmap (IsOk() false) when the bytes do not decode. Never
/// asserts. The image handlers must be registered (Imager does it).
wxBitmap bitmap_from_memory(const void* data, std::size_t size);

/// The image list of the tray's icons, made once at start-up. Its constructor registers the
/// toolkit's image decoders and decodes the two built-in pictures into `g_banner_bitmap` and
/// `g_about_bitmap`, which live as long as it does.
class Imager : public wxImageList {
  public:
    /// The icons' indices: what the tray shows.
    enum Icon { admin = 0, may_play = 1, blocked = 2 };

    Imager();
    ~Imager() override;

  private:
    wxBitmap about_;
    wxBitmap banner_;
};

/// The one image list, set by the client's start-up and kept for the whole run.
extern Imager* g_imager;
/// The About box's picture and the banner, set by Imager's constructor (possibly invalid
/// bitmaps, which the windows then leave out).
extern const wxBitmap* g_about_bitmap;
extern const wxBitmap* g_banner_bitmap;
