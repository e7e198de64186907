#pragma once

#include <wx/validate.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

// Validators that bind an input control to a time value owned by the window that creates them.
// The control owns a clone; clone and original share the bound value, which must outlive the
// control.

/// A text field that shows and takes hours and minutes ("%02d:%02d"). A text passes when it is
/// a valid time of at most 24:00, or 168:00 with the week flag. A refused text changes nothing:
/// no message, no focus change, the bound value kept.
class TimeValidator_text : public wxValidator {
  public:
    TimeValidator_text(boost::posix_time::time_duration* value, bool week);
    TimeValidator_text(const TimeValidator_text& other);

    wxObject* Clone() const override { return new TimeValidator_text(*this); }
    bool Validate(wxWindow* parent) override;
    bool TransferToWindow() override;
    bool TransferFromWindow() override;

  private:
    boost::posix_time::time_duration* m_value;
    bool m_week;
};

/// A slider whose position counts whole minutes of the bound value. A value beyond the
/// slider's range puts it at the end of the range without changing the value.
class TimeValidator_slider : public wxValidator {
  public:
    explicit TimeValidator_slider(boost::posix_time::time_duration* value);
    TimeValidator_slider(const TimeValidator_slider& other);

    wxObject* Clone() const override { return new TimeValidator_slider(*this); }
    bool Validate(wxWindow*) override { return true; }
    bool TransferToWindow() override;
    bool TransferFromWindow() override;

  private:
    boost::posix_time::time_duration* m_value;
};
