import QtQuick
import org.norv.share.app

// The square mark: the product's initial on a 135° gradient, drawn at the screen's pixel density.
BrandMarkItem {
    implicitWidth: Theme.markSize
    implicitHeight: Theme.markSize
    letter: "n"
    startColor: Theme.accent
    endColor: Theme.markEnd
    textColor: Theme.markText
    radius: 9
    Accessible.ignored: true
}
