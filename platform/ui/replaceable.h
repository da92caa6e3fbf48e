#pragma once
// An interface with one implementation in use at a time: Standard, made on first use, unless a
// replacement has been installed (tests install doubles that answer instead of a user). The caller
// of replace keeps ownership of the replacement; nullptr brings Standard back. Installing and
// using happen on the user-interface thread.
namespace valkyn::ui {

template <class Interface, class Standard>
class Replaceable {
public:
    static Interface& get()
    {
        Interface* r = replacement();
        return r ? *r : standard();
    }
    static void replace(Interface* r) { replacement() = r; }

private:
    static Interface& standard()
    {
        static Standard instance;
        return instance;
    }
    static Interface*& replacement()
    {
        static Interface* installed = nullptr;
        return installed;
    }
};

} // namespace valkyn::ui
