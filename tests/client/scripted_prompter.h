// A prompter that answers from a script instead of a person, and records what it was asked.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <wx/defs.h>

#include "client/ui/prompter.h"

class ScriptedPrompter final : public Prompter {
  public:
    struct Asked {
        std::string text;
        std::string caption;
        long style;
    };

    /// Installs itself for its lifetime.
    ScriptedPrompter() { set_prompter(this); }
    ~ScriptedPrompter() override { set_prompter(nullptr); }

    /// Answers of the next message boxes, in order; when none is left a box answers wxNO for a
    /// question and wxOK otherwise.
    std::deque<int> answers;
    /// Paths and texts returned by the next file choices and text questions ("" = cancelled).
    std::deque<std::string> files;
    std::deque<std::string> texts;
    std::vector<Asked> asked;

    int Message(const wxString& text, const wxString& caption, long style, wxWindow*) override {
        asked.push_back({text.utf8_string(), caption.utf8_string(), style});
        if (!answers.empty()) {
            const int a = answers.front();
            answers.pop_front();
            return a;
        }
        return (style & wxYES_NO) ? wxNO : wxOK;
    }

    wxString ChooseFile(wxWindow*, const wxString& message, const wxString&, const wxString&,
                        long) override {
        asked.push_back({message.utf8_string(), "file", 0});
        return Next(files);
    }

    wxString AskText(wxWindow*, const wxString& message, const wxString& caption,
                     const wxString&) override {
        asked.push_back({message.utf8_string(), caption.utf8_string(), 0});
        return Next(texts);
    }

  private:
    static wxString Next(std::deque<std::string>& queue) {
        if (queue.empty()) return wxString();
        std::string s = queue.front();
        queue.pop_front();
        return wxString::FromUTF8(s);
    }
};
