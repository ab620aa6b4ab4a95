// ATL's CComDynamicUnkArray: the sinks of one connection point, each under its own cookie.
//
// The array owns one reference per sink. Removing a sink empties its slot rather than moving the
// later sinks down, and only empty slots at the end are dropped. A firing loop that walks indexes
// 0..GetSize()-1 and re-checks GetSize() at each step therefore never skips a sink, even when a
// sink unadvises itself or another one during the call. Cookies are never 0 and are not reused
// while the array lives, so a stale cookie cannot remove a later connection.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <new>
#include <vector>

namespace ATL {

class CComDynamicUnkArray {
public:
    CComDynamicUnkArray() = default;
    ~CComDynamicUnkArray()
    {
        for (Slot& slot : m_slots) {
            if (slot.pUnk) slot.pUnk->Release();
        }
    }
    CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
    CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

    // Stores pUnk with the caller's reference; returns its cookie, or 0 when out of memory.
    DWORD Add(IUnknown* pUnk)
    {
        if (!pUnk) return 0;
        if (++m_dwLastCookie == 0) ++m_dwLastCookie;
        for (Slot& slot : m_slots) {
            if (!slot.pUnk) {
                slot = Slot{m_dwLastCookie, pUnk};
                return slot.dwCookie;
            }
        }
        try {
            m_slots.push_back(Slot{m_dwLastCookie, pUnk});
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return m_dwLastCookie;
    }
    // Takes the sink with that cookie out and hands its reference to the caller; null when no
    // sink has that cookie.
    IUnknown* Remove(DWORD cookie) noexcept
    {
        if (cookie == 0) return nullptr;
        for (Slot& slot : m_slots) {
            if (slot.pUnk && slot.dwCookie == cookie) {
                IUnknown* removed = slot.pUnk;
                slot = Slot{};
                while (!m_slots.empty() && !m_slots.back().pUnk) m_slots.pop_back();
                return removed;
            }
        }
        return nullptr;
    }

    // Number of slots up to the last occupied one.
    int GetSize() const noexcept { return static_cast<int>(m_slots.size()); }
    // The sink in slot i without a reference; null for an empty slot or an index out of range.
    IUnknown* GetAt(int i) const noexcept { return InRange(i) ? m_slots[i].pUnk : nullptr; }
    DWORD GetCookieAt(int i) const noexcept { return InRange(i) ? m_slots[i].dwCookie : 0; }

private:
    struct Slot {
        DWORD dwCookie = 0;
        IUnknown* pUnk = nullptr;
    };
    bool InRange(int i) const noexcept { return i >= 0 && i < GetSize(); }

    std::vector<Slot> m_slots;
    DWORD m_dwLastCookie = 0;
};

}  // namespace ATL
