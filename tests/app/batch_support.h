// What the batch tests share: label files and marketplace-shaped ZIPs, and a wait for the
// status line that delivers the form's reports as the window's loop would.
#pragma once

#include "app/form/form_main.h"
#include "tests/app/recording_view.h"
#include "tests/support/zip_builder.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rotulana::form::test {

// A ZPL format of its own, recognisable at the printer.
inline std::string Format(const std::string& tag)
{
    return "^XA^CI28^FO40,40^A0N,40,40^FD" + tag + "^FS^BY2^FO40,120^BCN,80^FD" + tag + "^FS^XZ\r\n";
}

inline std::string Formats(const std::string& prefix, int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += Format(prefix + "-" + std::to_string(i));
    return text;
}

// Mercado Livre's ZPL download: one .txt of 50 formats and a PDF of the same shipments.
inline std::vector<velmora::testsupport::ZipMember> MercadoLivreMembers()
{
    return {{"Etiquetas-ML.txt", Formats("ML", 50)},
            {"Etiquetas-ML.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"}};
}

// Shopee's: 20 .txt members of one format each.
inline std::vector<velmora::testsupport::ZipMember> ShopeeMembers()
{
    std::vector<velmora::testsupport::ZipMember> members;
    for (int i = 1; i <= 20; ++i)
        members.push_back({"shopee/pedido-" + std::to_string(100 + i) + ".txt", Format("SP-" + std::to_string(i))});
    return members;
}

// Delivers the form's reports until pred holds for the status line or the time is up; the
// status line's last text.
inline std::string WaitUntil(RecordingView& view, TFormMain& form, const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    form.DeliverJobReports();
    while (!pred(view.status) && std::chrono::steady_clock::now() < until) {
        std::unique_lock lock(view.reportMutex);
        view.reportCv.wait_for(lock, std::chrono::milliseconds(20), [&] { return view.reportRequests > 0; });
        view.reportRequests = 0;
        lock.unlock();
        form.DeliverJobReports();
    }
    return view.status;
}

inline std::function<bool(const std::string&)> Is(const std::string& text)
{
    return [text](const std::string& s) { return s == text; };
}

inline std::function<bool(const std::string&)> StartsWith(const std::string& text)
{
    return [text](const std::string& s) { return s.rfind(text, 0) == 0; };
}

} // namespace rotulana::form::test
