/*
 * Two validators link a boost time_duration to a wx control. The text one parses and formats
 * through parse_time_text and format_time_text, using its week flag when parsing. The slider one
 * stores whole minutes. Both hold a pointer to the value, and every copy the toolkit makes shares
 * that pointer, so all copies write the same variable. A null pointer or a control of the wrong
 * type makes the transfers return false.
 */
#include "client/editors/time_validators.h"

#include <algorithm>

#include <wx/slider.h>
#include <wx/textctrl.h>

#include "client/ui/wx_time.h"

using boost::posix_time::minutes;
using boost::posix_time::time_duration;

TimeValidator_text::TimeValidator_text(time_duration* value, bool week)
    : m_value(value), m_week(week) {}

TimeValidator_text::TimeValidator_text(const TimeValidator_text& other)
    : wxValidator(other), m_value(other.m_value), m_week(other.m_week) {
    // Copies the base validator's state that the base copy constructor does not copy.
    Copy(other);
}

bool TimeValidator_text::Validate(wxWindow*) {
    auto* text = dynamic_cast<wxTextCtrl*>(GetWindow());
    // Only checks that the text parses; the value is written by TransferFromWindow.
    return text && parse_time_text(text->GetValue(), m_week).has_value();
}

bool TimeValidator_text::TransferToWindow() {
    auto* text = dynamic_cast<wxTextCtrl*>(GetWindow());
    if (!text || !m_value) return false;
    // ChangeValue: showing a value is not an edit, so no text event is raised.
    text->ChangeValue(format_time_text(*m_value, false));
    return true;
}

bool TimeValidator_text::TransferFromWindow() {
    auto* text = dynamic_cast<wxTextCtrl*>(GetWindow());
    if (!text || !m_value) return false;
    const auto parsed = parse_time_text(text->GetValue(), m_week);
    // A text that does not parse leaves the value unchanged.
    if (!parsed) return false;
    *m_value = *parsed;
    return true;
}

TimeValidator_slider::TimeValidator_slider(time_duration* value) : m_value(value) {}

TimeValidator_slider::TimeValidator_slider(const TimeValidator_slider& other)
    : wxValidator(other), m_value(other.m_value) {
    Copy(other);
}

bool TimeValidator_slider::TransferToWindow() {
    auto* slider = dynamic_cast<wxSlider*>(GetWindow());
    if (!slider || !m_value) return false;
    // Seconds are cut off: 90 s gives 1, and -90 s gives -1 under C++ truncation. The result is
    // then clamped to the slider's range, so a value past its maximum shows as the maximum.
    const int64_t whole_minutes = m_value->total_seconds() / 60;
    slider->SetValue(
        static_cast<int>(std::clamp<int64_t>(whole_minutes, slider->GetMin(), slider->GetMax())));
    return true;
}

bool TimeValidator_slider::TransferFromWindow() {
    auto* slider = dynamic_cast<wxSlider*>(GetWindow());
    if (!slider || !m_value) return false;
    *m_value = minutes(slider->GetValue());
    return true;
}
