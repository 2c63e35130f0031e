/*
 * Gathers the product texts in one structure and hands it to the UI provider if there is one;
 * otherwise name with version and the notice are printed as two lines, without the caption.
 */
#include "support/ZelFWAbout.hpp"

#include "support/ZelFWSupportPackage.hpp"

ZelFWAboutInfo ZelFWAboutContents() {
    ZelFWAboutInfo info;
    info.Caption = "Info";
    info.ProductName = "Modulift";
    info.Version = ZelFWProductVersion();
    info.LegalNotice = "Firmware update tool for laboratory instruments. All rights reserved.";
    return info;
}

bool ZelFWShowAbout() {
    const ZelFWAboutInfo info = ZelFWAboutContents();
    if (ZelFWUIProvider* provider = ZelFWGetUIProvider()) {
        provider->ShowAbout(info);
    } else {
        ZelFWConsoleLine(info.ProductName + ' ' + info.Version);
        ZelFWConsoleLine(info.LegalNotice);
    }
    return true;
}
