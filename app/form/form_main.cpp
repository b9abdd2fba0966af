// TFormMain's commands, keys, printer list and start-up hook.
#include "app/form/form_main.h"

#include "app/form/raw_print.h"
#include "platform/utf8_path.h"
#include "service/startup_sequence.h"

namespace rotulana::form {
namespace {

class ViewStartupUi : public service::TStartupUi {
public:
    explicit ViewStartupUi(TFormView& view) : m_view(view) {}
    void ShowMessageBox(const std::string& title, const std::string& text, int kind) override
    {
        m_view.ShowMessageBox(title, text, MessageBoxFlagsFor(kind));
    }
    void Terminate() override { m_view.Terminate(); }

private:
    TFormView& m_view;
};

// The hourglass goes back whatever way the job ends.
class BusyCursor {
public:
    explicit BusyCursor(TFormView& view) : m_view(view) { m_view.SetBusyCursor(true); }
    ~BusyCursor() { m_view.SetBusyCursor(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    TFormView& m_view;
};

} // namespace

int MessageBoxFlagsFor(int kind)
{
    switch (kind) {
    case 1: return 0x30;
    case 2: return 0x10;
    case 3: return 0x20;
    default: return 0x40;
    }
}

std::string FileNameOf(const std::string& path)
{
    const std::size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

TFormMain::TFormMain(TFormView& view, std::unique_ptr<velmora::platform::Spooler> spooler, TFormOptions options)
    : m_view(view), m_spooler(std::move(spooler)), m_options(std::move(options)),
      m_watch(*m_spooler, m_options.follow, [&view] { view.RequestJobReports(); }),
      m_batch(view, *m_spooler,
              {[&view] { view.RequestJobReports(); },
               [this](const std::string& printer, const std::string& name, std::uint32_t jobId) {
                   m_watch.Follow(printer, name, jobId);
               }})
{
}

void TFormMain::FormCreate()
{
    m_identity.AppKey = service::LoadApiConfig(m_options.appDir).AppKey;
    LoadPrinters();
    m_identity.Tipo = service::kTipo;
    m_identity.Codigo = service::GetInstallationCode();
    m_batch.Start(m_options.appDir);
}

void TFormMain::FormShow()
{
    ViewStartupUi ui(m_view);
    service::RunStartupSequence(m_identity, service::LoadApiConfig(m_options.appDir).BaseUrl, m_options.appDir, ui,
                                m_options.net);
}

void TFormMain::FormKeyDown(std::uint16_t& Key)
{
    if (Key == kVkReturn) {
        Key = 0;
        m_view.FocusNextControl();
    }
    if (Key == kVkF6 && m_view.ButtonEnabled(TControlId::btnSelectFile)) {
        btnSelectFileClick();
        Key = 0;
    }
    if (Key == kVkF7 && m_view.ButtonEnabled(TControlId::btnPrint)) {
        btnPrintClick();
        Key = 0;
    }
    if (Key == kVkF8) {
        PreviewLabels();
        Key = 0;
    }
}

bool TFormMain::PreviewKey(std::uint16_t key, bool autoRepeat)
{
    // A held F6/F7 must not open the dialog or print once per repeat.
    if (autoRepeat && (key == kVkF6 || key == kVkF7))
        return m_view.ButtonEnabled(key == kVkF6 ? TControlId::btnSelectFile : TControlId::btnPrint);
    if (autoRepeat && key == kVkF8)
        return true;
    FormKeyDown(key);
    return key == 0;
}

void TFormMain::btnSelectFileClick()
{
    const std::optional<std::string> path = m_view.RunOpenDialog();
    if (!path)
        return;
    m_batch.Clear();
    m_view.SetFileText(*path);
    m_view.SetStatusText("Arquivo selecionado: " + FileNameOf(*path));
}

void TFormMain::btnPrintClick()
{
    using namespace velmora::platform;
    if (m_batch.Selected()) {
        m_batch.Print();
        return;
    }
    const std::optional<std::string> path = ChosenFile();
    if (!path)
        return;
    if (m_view.PrinterIndex() < 0) {
        m_view.SetStatusText("Selecione uma impressora.");
        return;
    }
    ByteBuffer buffer;
    if (!ReadChosenFile(*path, buffer))
        return;
    const std::string printer = m_view.PrinterText();
    std::uint32_t jobId = 0;
    {
        BusyCursor busy(m_view);
        if (!SendRawToPrinter(printer, buffer, jobId))
            return;
    }
    // The label is followed until the spooler ends the job; a spooler that gave no job
    // number has nothing to follow.
    if (jobId != 0)
        m_watch.Follow(printer, FileNameOf(*path), jobId);
}

std::optional<std::string> TFormMain::ChosenFile()
{
    const std::string path = m_view.FileText();
    if (path.empty()) {
        m_view.SetStatusText("Selecione um arquivo primeiro.");
        return std::nullopt;
    }
    if (!velmora::platform::ExistsNotFolder(path)) {
        m_view.SetStatusText("Arquivo não encontrado.");
        return std::nullopt;
    }
    return path;
}

bool TFormMain::ReadChosenFile(const std::string& path, velmora::platform::ByteBuffer& buffer)
{
    using velmora::platform::ReadResult;
    std::string err;
    switch (velmora::platform::ReadLabelFile(path, buffer, err)) {
    case ReadResult::Empty: m_view.SetStatusText("Arquivo vazio."); return false;
    case ReadResult::Error: m_view.SetStatusText("Erro ao ler arquivo: " + err); return false;
    case ReadResult::Ok: break;
    }
    return true;
}

void TFormMain::PreviewLabels()
{
    using namespace velmora::platform;
    const int dotsPerMm = PreviewDotsPerMm(m_options.appDir);
    if (m_batch.Selected()) {
        // The batch's label files, in the order they print.
        std::vector<TPreviewFile> files;
        for (const TLabelFile& file : m_batch.Files())
            files.push_back({file.name, std::string(file.bytes.begin(), file.bytes.end())});
        m_view.ShowLabelPreview(files, dotsPerMm);
        return;
    }
    const std::optional<std::string> path = ChosenFile();
    ByteBuffer buffer;
    if (!path || !ReadChosenFile(*path, buffer))
        return;
    std::vector<TPreviewFile> files(1);
    files[0].name = FileNameOf(*path);
    files[0].bytes.assign(buffer.begin(), buffer.end());
    m_view.ShowLabelPreview(files, dotsPerMm);
}

void TFormMain::DeliverJobReports()
{
    m_batch.Deliver();
    for (const std::string& text : m_watch.TakeReports())
        m_view.SetStatusText(text);
}

void TFormMain::LoadPrinters()
{
    std::vector<std::string> names;
    std::string err;
    if (!m_spooler->EnumPrinters(names, err)) {
        m_view.SetPrinters({});
        m_view.SetStatusText("Erro ao listar impressoras: " + err);
        return;
    }
    m_view.SetPrinters(names);
}

bool TFormMain::SendRawToPrinter(const std::string& printerName, const velmora::platform::ByteBuffer& data,
                                 std::uint32_t& jobId)
{
    std::string status;
    const bool ok = SendRawJob(*m_spooler, printerName, data, status, &jobId);
    m_view.SetStatusText(status);
    return ok;
}

} // namespace rotulana::form
