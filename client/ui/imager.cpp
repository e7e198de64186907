#include "client/ui/imager.h"

#include <iterator>
#include <string>
#include <vector>

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "client/ui/artwork.h"

Imager* g_imager = nullptr;
const wxBitmap* g_about_bitmap = nullptr;
const wxBitmap* g_banner_bitmap = nullptr;

namespace {

// The ring of the state icons: transparent (.), black (X) and the fill of the state it shows (o).
const char* const ring_rows[] = {
    "......XXXX......", "....XXooooXX....", "...XooXXXXooX...", "..XooX....XooX..",
    ".XooooX..XooooX.", ".XoXoooXXoooXoX.", "XoX.XooooooX.XoX", "XoX..XooooX..XoX",
    "XoX..XooooX..XoX", "XoX.XooooooX.XoX", ".XoXoooXXoooXoX.", ".XooooX..XooooX.",
    "..XooX....XooX..", "...XooXXXXooX...", "....XXooooXX....", "......XXXX......"};

wxIcon RingIcon(const char* fill) {
    const std::string fill_colour = std::string("o c ") + fill;
    std::vector<const char*> xpm = {"16 16 3 1", ". c None", "X c #000000", fill_colour.c_str()};
    xpm.insert(xpm.end(), std::begin(ring_rows), std::end(ring_rows));
    return wxIcon(xpm.data());
}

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
    // The administrator, may play and blocked states.
    for (const char* fill : {"#EFF70C", "#00EE00", "#F70C18"}) Add(RingIcon(fill));
}

Imager::~Imager() {
    if (g_banner_bitmap == &banner_) g_banner_bitmap = nullptr;
    if (g_about_bitmap == &about_) g_about_bitmap = nullptr;
}
