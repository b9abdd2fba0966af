// How an operation of the libraries ends: Status (done, or failed with the text a caller
// shows or logs) and Expected<T> (a value, or that failure). The libraries return these
// instead of throwing; where a caller knows an operation as bool f(..., std::string& err),
// its edge keeps that form through Status::Report. A failure may carry a code for a
// caller that acts on it, such as the updater's exit code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velmora {

class [[nodiscard]] Status {
public:
    Status() = default; // done

    static Status Failed(std::string text, int code = 0) { return Status(std::move(text), code); }

    bool ok() const { return !m_failed; }
    const std::string& text() const { return m_text; }
    int code() const { return m_code; }

    // The flag-and-text edge: err receives the failure's text, or is emptied; returns ok().
    bool Report(std::string& err) const
    {
        err = m_text;
        return ok();
    }

private:
    Status(std::string text, int code) : m_failed(true), m_text(std::move(text)), m_code(code) {}

    bool m_failed = false;
    std::string m_text;
    int m_code = 0;
};

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : m_value(std::move(value)) {}
    Expected(Status failure) : m_status(std::move(failure)) {} // a failed Status

    bool ok() const { return m_value.has_value(); }
    const Status& status() const { return m_status; }

    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }

private:
    std::optional<T> m_value;
    Status m_status;
};

} // namespace velmora
