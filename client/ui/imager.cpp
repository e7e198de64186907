#include "client/ui/imager.h"

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "client/ui/artwork.h"

Imager* g_imager = nullptr;
const wxBitmap* g_about_bitmap = nullptr;
const wxBitmap* g_banner_bitmap = nullptr;

namespace {

// One ring in three colours: transparent, black and the fill of the state it shows.
const char* const admin_xpm[] = {
    "16 16 3 1",        ". c None",         "X c #000000",      "o c #EFF70C",
    "......XXXX......", "....XXooooXX....", "...XooXXXXooX...", "..XooX....XooX..",
    ".XooooX..XooooX.", ".XoXoooXXoooXoX.", "XoX.XooooooX.XoX", "XoX..XooooX..XoX",
    "XoX..XooooX..XoX", "XoX.XooooooX.XoX", ".XoXoooXXoooXoX.", ".XooooX..XooooX.",
    "..XooX....XooX..", "...XooXXXXooX...", "....XXooooXX....", "......XXXX......"};
const char* const may_play_xpm[] = {
    "16 16 3 1",        ". c None",         "X c #000000",      "o c #00EE00",
    "......XXXX......", "....XXooooXX....", "...XooXXXXooX...", "..XooX....XooX..",
    ".XooooX..XooooX.", ".XoXoooXXoooXoX.", "XoX.XooooooX.XoX", "XoX..XooooX..XoX",
    "XoX..XooooX..XoX", "XoX.XooooooX.XoX", ".XoXoooXXoooXoX.", ".XooooX..XooooX.",
    "..XooX....XooX..", "...XooXXXXooX...", "....XXooooXX....", "......XXXX......"};
const char* const blocked_xpm[] = {
    "16 16 3 1",        ". c None",         "X c #000000",      "o c #F70C18",
    "......XXXX......", "....XXooooXX....", "...XooXXXXooX...", "..XooX....XooX..",
    ".XooooX..XooooX.", ".XoXoooXXoooXoX.", "XoX.XooooooX.XoX", "XoX..XooooX..XoX",
    "XoX..XooooX..XoX", "XoX.XooooooX.XoX", ".XoXoooXXoooXoX.", ".XooooX..XooooX.",
    "..XooX....XooX..", "...XooXXXXooX...", "....XXooooXX....", "......XXXX......"};

}  // namespace

wxBitmap bitmap_from_memory(const void* data, std::size_t size) {
    wxMemoryInputStream stream(data, size);
    wxImage image;
    {
        // A picture that does not decode is reported by its invalid bitmap, not by a log box.
        wxLogNull quiet;
        if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY) || !image.IsOk()) return wxBitmap();
    }
    return wxBitmap(image);
}

Imager::Imager() : wxImageList(16, 16, true, 1) {
    // Once per process: a second registration only adds duplicates.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    banner_ = bitmap_from_memory(artwork::banner.data, artwork::banner.size);
    about_ = bitmap_from_memory(artwork::about.data, artwork::about.size);
    g_banner_bitmap = &banner_;
    g_about_bitmap = &about_;
    for (const char* const* xpm : {admin_xpm, may_play_xpm, blocked_xpm}) Add(wxIcon(xpm));
}

Imager::~Imager() {
    if (g_banner_bitmap == &banner_) g_banner_bitmap = nullptr;
    if (g_about_bitmap == &about_) g_about_bitmap = nullptr;
}
