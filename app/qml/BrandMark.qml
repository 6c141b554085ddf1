import QtQuick

// The square mark: the product's initial on a 135° gradient, drawn at the screen's pixel density.
Canvas {
    id: mark
    property string letter: "n"
    implicitWidth: Theme.markSize
    implicitHeight: Theme.markSize
    Accessible.ignored: true
    renderStrategy: Canvas.Cooperative
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = 9
        const w = width, h = height
        const g = ctx.createLinearGradient(0, 0, w, h)
        g.addColorStop(0, Theme.accent)
        g.addColorStop(1, Theme.markEnd)
        ctx.fillStyle = g
        ctx.beginPath()
        ctx.moveTo(r, 0)
        ctx.arcTo(w, 0, w, h, r)
        ctx.arcTo(w, h, 0, h, r)
        ctx.arcTo(0, h, 0, 0, r)
        ctx.arcTo(0, 0, w, 0, r)
        ctx.closePath()
        ctx.fill()
        ctx.fillStyle = Theme.markText
        ctx.font = "bold " + Math.round(h * 0.55) + "px sans-serif"
        ctx.textAlign = "center"
        ctx.textBaseline = "middle"
        ctx.fillText(letter, w / 2, h / 2 + 1)
    }
}
