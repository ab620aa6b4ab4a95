// Asks the update address's host and port directly whether anything answers there, for a failed
// download for which BITS keeps no reason (Wine's BITS, for a refused connection or a failed TLS
// check): first TCP (a missing name, a closed port, silence), then one WinHTTP request, which
// names the TLS check that failed (not trusted, name mismatch, expired, handshake refused).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/system/ScopedHolder.h"
#include "client/ClientCommon.h"
#include "client/ReleaseIndex.h"

namespace Client {

namespace {

struct SocketTraits {
    using Type = SOCKET;
    static Type Invalid() noexcept { return INVALID_SOCKET; }
    static void Close(Type socket) noexcept { ::closesocket(socket); }
};
using ScopedSocket = System::ScopedHolder<SocketTraits>;

struct AddrInfoTraits {
    using Type = ADDRINFOW*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type info) noexcept { ::FreeAddrInfoW(info); }
};
using ScopedAddrInfo = System::ScopedHolder<AddrInfoTraits>;

// WSAStartup and WSACleanup, paired.
class ScopedWinsock {
public:
    ScopedWinsock()
    {
        WSADATA data;
        m_started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~ScopedWinsock()
    {
        if (m_started) ::WSACleanup();
    }
    ScopedWinsock(const ScopedWinsock&) = delete;
    ScopedWinsock& operator=(const ScopedWinsock&) = delete;
    bool Started() const { return m_started; }

private:
    bool m_started = false;
};

// The host and port of an http:// or https:// URL; false for anything else.
bool SplitAddress(const std::wstring& url, std::wstring* host, std::wstring* port)
{
    size_t at = 0;
    if (url.compare(0, 7, L"http://") == 0) {
        at = 7;
        *port = L"80";
    } else if (url.compare(0, 8, L"https://") == 0) {
        at = 8;
        *port = L"443";
    } else {
        return false;
    }
    const size_t end = url.find_first_of(L"/?#", at);
    std::wstring authority = url.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    const size_t userEnd = authority.rfind(L'@');
    if (userEnd != std::wstring::npos) authority.erase(0, userEnd + 1);
    size_t colon = authority.rfind(L':');
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring::npos) return false;
        *host = authority.substr(1, close - 1);
        colon = authority.find(L':', close);
    } else {
        *host = authority.substr(0, colon);
    }
    if (colon != std::wstring::npos && colon + 1 < authority.size()) *port = authority.substr(colon + 1);
    return !host->empty();
}

// The port accepts connections: whether an HTTP answer comes through (TLS included) says the rest.
std::wstring Answering(const std::wstring& url, const std::wstring& where)
{
    const std::wstring failure = ProbeHttpAnswer(url, 3000);
    if (!failure.empty()) return where + L" accepts connections, but " + failure;
    return where + L" accepts connections now; it may have been down when BITS tried";
}

}  // namespace

std::wstring ProbeUpdateAddress(const std::wstring& url)
{
    std::wstring host;
    std::wstring port;
    if (!SplitAddress(url, &host, &port)) return L"";
    ScopedWinsock winsock;
    if (!winsock.Started()) return L"";
    ADDRINFOW hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ScopedAddrInfo found;
    if (::GetAddrInfoW(host.c_str(), port.c_str(), &hints, found.Receive()) != 0 || !found)
        return L"the name " + host + L" does not resolve here";
    const std::wstring where = host + L":" + port;
    for (const ADDRINFOW* address = found.Get(); address; address = address->ai_next) {
        ScopedSocket probe(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
        if (!probe) continue;
        // Non-blocking, so that a host that drops the connection attempt costs a bounded wait.
        u_long nonBlocking = 1;
        ::ioctlsocket(probe.Get(), FIONBIO, &nonBlocking);
        if (::connect(probe.Get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0)
            return Answering(url, where);
        if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(probe.Get(), &writable);
        FD_SET(probe.Get(), &failed);
        timeval limit = {3, 0};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) return L"nothing answers at " + where + L" within 3 s";
        if (ready > 0 && FD_ISSET(probe.Get(), &writable) && !FD_ISSET(probe.Get(), &failed))
            return Answering(url, where);
    }
    return L"nothing listens at " + where + L" (the connection is refused)";
}

}  // namespace Client
