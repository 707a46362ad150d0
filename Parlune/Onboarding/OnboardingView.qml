import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Parlune

// The first-run guide: the current page above a footer of page dots, Back and the primary button.
// Everything shown comes from `flow` (OnboardingFlow); the view keeps only the page's fade.
// Return runs the primary button unless a focused control (the practice box) takes it first.
Rectangle {
    id: root

    required property QtObject flow

    width: 560
    height: 480
    color: Style.windowBackground
    focus: true

    Keys.onReturnPressed: root.flow.runPrimary()
    Keys.onEnterPressed: root.flow.runPrimary()

    Component {
        id: welcomePage
        WelcomeStep { flow: root.flow }
    }
    Component {
        id: permissionsPage
        PermissionsStep { flow: root.flow }
    }
    Component {
        id: modelPage
        ModelStep { flow: root.flow }
    }
    Component {
        id: practicePage
        PracticeStep { model: root.flow.practice }
    }

    ViewSlot {
        id: page
        objectName: "page"
        x: 40
        y: 36
        width: root.width - 80
        height: footer.y - y
        view: [welcomePage, permissionsPage, modelPage, practicePage][root.flow.step]
        onLoaded: {
            item.opacity = 0
            fadeIn.restart()
        }
        NumberAnimation {
            id: fadeIn
            target: page.item
            property: "opacity"
            to: 1
            duration: 200
            easing.type: Easing.InOutQuad
        }
    }

    RowLayout {
        id: footer
        objectName: "footer"
        x: 20
        y: root.height - 20 - height
        width: root.width - 40

        Row {
            spacing: 6
            Layout.alignment: Qt.AlignVCenter
            Repeater {
                model: root.flow.stepCount
                Rectangle {
                    required property int index
                    objectName: "dot"
                    width: 7
                    height: 7
                    radius: 3.5
                    color: index === root.flow.step
                           ? Style.brand
                           : Qt.rgba(Style.secondary.r, Style.secondary.g, Style.secondary.b, Style.secondary.a * 0.3)
                }
            }
        }

        Item { Layout.fillWidth: true }

        ThemedButton {
            objectName: "back"
            visible: root.flow.showsBack
            text: "Back"
            onClicked: root.flow.back()
        }

        ThemedButton {
            id: primary
            objectName: "primary"
            text: root.flow.primaryTitle
            highlighted: true
            font: Style.body
            onClicked: root.flow.runPrimary()
        }
    }
}
