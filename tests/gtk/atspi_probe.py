#!/usr/bin/python3
"""What a screen reader sees of the test's GTK window, over the test's own AT-SPI bus.

  atspi_probe.py APP tree          one JSON line per accessible: [depth, role, name, description, actions]
  atspi_probe.py APP press NAME    the "click" action of the first push button or list item named NAME

APP is the application's name on the bus (GTK's program name). Prints "error: ..." when it fails.
"""
import json
import sys

import pyatspi


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def walk(node, depth=0):
    yield depth, node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def main():
    app = find_app(sys.argv[1])
    if app is None:
        print("error: no application " + sys.argv[1], flush=True)
        return 1
    if sys.argv[2] == "tree":
        for depth, node in walk(app):
            print(json.dumps([depth, node.getRoleName(), node.name, node.description, actions(node)]), flush=True)
        print("end", flush=True)
        return 0
    if sys.argv[2] == "press":
        for _, node in walk(app):
            if node.name == sys.argv[3] and node.getRoleName() in ("push button", "list item", "link"):
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) == "click":
                        action.doAction(i)
                        print("pressed", flush=True)
                        return 0
        print("error: nothing to press named " + sys.argv[3], flush=True)
        return 1
    print("error: unknown command", flush=True)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # the test reads what went wrong on standard output
        print("error: %s: %s" % (type(e).__name__, e), flush=True)
        sys.exit(3)
