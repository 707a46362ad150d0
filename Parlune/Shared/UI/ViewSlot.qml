import QtQuick
import Parlune

// Where a window shows one view at a time: a section's page, a settings tab, a step of the guide.
// Every change of view goes through here, and the view that goes is released first (Views.release:
// its popups close and its pickers let go of their lists while it is whole), so no view needs to
// know that it is leaving and no road out has to remember to tell it. The window's own roads out
// (closing, quitting) are AppWindow's, which releases the same way.
Item {
    id: root
    // What shows: a Component, or {source: url, properties: {...}} for a QML file made with those
    // properties; null shows nothing. The same again (the same component, or the same file with
    // the same property values) keeps the view that shows.
    property var view: null
    // The view that shows; null while none does.
    readonly property alias item: loader.item
    signal loaded()

    QtObject {
        id: shown
        property var view: null
    }

    function same(a, b) {
        if (!a || !b) return !a && !b
        if (a.source === undefined || b.source === undefined) return a === b
        if (String(a.source) !== String(b.source)) return false
        const pa = a.properties || {}
        const pb = b.properties || {}
        const keys = Object.keys(pa)
        if (keys.length !== Object.keys(pb).length) return false
        return keys.every(key => pa[key] === pb[key])
    }

    function update() {
        if (same(view, shown.view)) return
        Views.release(loader.item)
        shown.view = view
        loader.sourceComponent = undefined
        loader.source = ""
        if (!view) return
        if (view.source === undefined) loader.sourceComponent = view
        else loader.setSource(view.source, view.properties || {})
    }

    onViewChanged: update()
    Component.onCompleted: update()

    Loader {
        id: loader
        anchors.fill: parent
        onLoaded: root.loaded()
    }
}
