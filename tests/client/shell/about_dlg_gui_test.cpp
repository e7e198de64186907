// The About box: picture, product line, legal notice and OK, top to bottom and centred.

#include "client/shell/about_dlg.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "client/ui/imager.h"

namespace {

std::vector<wxWindow*> children_top_to_bottom(wxWindow* dialog) {
    std::vector<wxWindow*> children(dialog->GetChildren().begin(), dialog->GetChildren().end());
    // std::sort is not stable, so children at the same height could come in any order; the fixed
    // indices below hold only while each child sits at its own y.
    std::sort(children.begin(), children.end(),
              [](wxWindow* a, wxWindow* b) { return a->GetPosition().y < b->GetPosition().y; });
    return children;
}

TEST(AboutDlg, ShowsPictureProductLineNoticeAndOkCentred) {
    // The Imager is alive while the dialog is built; the second test, with no Imager and a null
    // g_about_bitmap, gets one child fewer, the picture.
    Imager imager;
    auto* dialog = new AboutDlg(nullptr);
    EXPECT_FALSE(dialog->HasFlag(wxRESIZE_BORDER));
    EXPECT_EQ(dialog->GetTitle(), "About " + ProductTitle());
    EXPECT_TRUE(ProductTitle().EndsWith(" " + ProductVersion()));

    const auto children = children_top_to_bottom(dialog);
    ASSERT_EQ(children.size(), 4u);
    auto* picture = dynamic_cast<wxStaticBitmap*>(children[0]);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->GetBitmap().GetSize(), wxSize(289, 215));
    auto* product = dynamic_cast<wxStaticText*>(children[1]);
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->GetLabel(),
              "Pladorn Kestrin Edition " + ProductVersion() + " (" + ProductReleaseDate() + ")");
    auto* notice = dynamic_cast<wxStaticText*>(children[2]);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->GetLabel(), ProductLegalNotice());
    EXPECT_FALSE(ProductLegalNotice().empty());
    EXPECT_EQ(children[3]->GetId(), wxID_OK);

    const int width = dialog->GetClientSize().x;
    for (wxWindow* child : children) {
        const wxRect r = child->GetRect();
        // Both midpoints use integer halves, hence the one-pixel slack: client width 301 gives
        // 150, and a button at x 110 of width 81 has midpoint 150.
        EXPECT_LE(std::abs(r.x + r.width / 2 - width / 2), 1)
            << child->GetClassInfo()->GetClassName();
    }

    // OK ends the modal showing.
    dialog->CallAfter([dialog] {
        // CallAfter holds this press until ShowAbout's modal loop runs events, so OK arrives
        // inside that loop and lets ShowAbout return instead of blocking the test.
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        dialog->FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(ok);
    });
    dialog->ShowAbout();
    EXPECT_FALSE(dialog->IsShown());
    dialog->Destroy();
}

TEST(AboutDlg, WithoutThePictureTheTextsStillShow) {
    ASSERT_EQ(g_about_bitmap, nullptr) << "no Imager: no picture";
    auto* dialog = new AboutDlg(nullptr);
    EXPECT_EQ(dialog->GetChildren().size(), 3u);
    dialog->Destroy();
}

}  // namespace
