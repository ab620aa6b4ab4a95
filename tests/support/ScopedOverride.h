// The one way a test replaces a seam (a table of calls such as SecurityCalls(), or any value it
// must put back): the seam holds the given value for the object's lifetime and gets back what it
// held before, on every path out of the test, an assertion that returns early included.
#pragma once

namespace TestSupport {

template <typename T>
class ScopedOverride {
public:
    // Saves the seam's value; the test changes the seam itself from here on.
    explicit ScopedOverride(T& seam) : m_seam(seam), m_saved(seam) {}
    ScopedOverride(T& seam, const T& value) : ScopedOverride(seam) { m_seam = value; }
    ~ScopedOverride() { m_seam = m_saved; }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

    // What the seam held when the object was made: the real calls, for a stand-in that passes
    // some of them through.
    const T& Saved() const { return m_saved; }
    // Puts the saved value back before the end of the scope.
    void Restore() { m_seam = m_saved; }

private:
    T& m_seam;
    const T m_saved;
};

}  // namespace TestSupport
