// The built-in pictures decode at their sizes, and the tray's three icons are in their places.

#include "client/ui/imager.h"

#include <gtest/gtest.h>
#include <wx/icon.h>
#include <wx/image.h>

#include "client/ui/artwork.h"

// The two global bitmaps are checked only after an Imager has been constructed, and each must
// decode at its fixed size.
TEST(Imager, PicturesAndIconsDecodeAtTheirSizes) {
    Imager imager;
    ASSERT_NE(g_about_bitmap, nullptr);
    ASSERT_NE(g_banner_bitmap, nullptr);
    ASSERT_TRUE(g_about_bitmap->IsOk());
    EXPECT_EQ(g_about_bitmap->GetSize(), wxSize(289, 215));
    ASSERT_TRUE(g_banner_bitmap->IsOk());
    EXPECT_EQ(g_banner_bitmap->GetSize(), wxSize(289, 62));

    // The image list holds exactly three icons, all 16×16, each with a transparent top-left
    // corner.
    ASSERT_EQ(imager.GetImageCount(), 3);
    // The ring's fill is at (7, 1) in every icon; its colour tells the state.
    const struct {
        int index;
        unsigned char r, g, b;
    } fills[] = {{Imager::admin, 0xEF, 0xF7, 0x0C},
                 {Imager::may_play, 0x00, 0xEE, 0x00},
                 {Imager::blocked, 0xF7, 0x0C, 0x18}};
    for (const auto& f : fills) {
        const wxImage icon = imager.GetBitmap(f.index).ConvertToImage();
        ASSERT_EQ(icon.GetSize(), wxSize(16, 16));
        EXPECT_EQ(icon.GetRed(7, 1), f.r) << f.index;
        EXPECT_EQ(icon.GetGreen(7, 1), f.g) << f.index;
        EXPECT_EQ(icon.GetBlue(7, 1), f.b) << f.index;
        EXPECT_TRUE(icon.IsTransparent(0, 0)) << f.index;
    }
}

// Each button picture decodes from memory at 24×24 and keeps its alpha channel.
TEST(Imager, ButtonPicturesHaveAlphaAndBadBytesGiveAnInvalidBitmap) {
    Imager imager;  // registers the decoders
    for (const EmbeddedPicture* p :
         {&artwork::add_allowed, &artwork::add_forbidden, &artwork::reset}) {
        const wxBitmap bitmap = bitmap_from_memory(p->data, p->size);
        ASSERT_TRUE(bitmap.IsOk());
        EXPECT_EQ(bitmap.GetSize(), wxSize(24, 24));
        EXPECT_TRUE(bitmap.ConvertToImage().HasAlpha());
    }
    // A PNG-like signature with too few bytes, and the same buffer with length zero, both give a
    // bitmap that is not ok.
    const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(bitmap_from_memory(garbage, sizeof garbage).IsOk());
    EXPECT_FALSE(bitmap_from_memory(garbage, 0).IsOk());
}
