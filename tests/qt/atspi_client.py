#!/usr/bin/python3
# An assistive technology for the Qt tests: finds the test app on the AT-SPI bus, as a screen
# reader does, and prints what it sees as one JSON line.
#   atspi_client.py APP dump                 the app's accessible tree
#   atspi_client.py APP press ROLE NAME      does the "press" action of the first ROLE named NAME
import json
import sys
import time

import pyatspi


def app_named(name, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    return None


def walk(node, depth=0):
    yield depth, node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def describe(node):
    try:
        action = node.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = []
    states = node.getState()
    return {"role": node.getRoleName(), "name": node.name, "description": node.description,
            "actions": actions, "focused": states.contains(pyatspi.STATE_FOCUSED)}


def main():
    app = app_named(sys.argv[1])
    if app is None:
        print(json.dumps({"error": "no app " + sys.argv[1]}), flush=True)
        return 1
    if sys.argv[2] == "dump":
        print(json.dumps([dict(describe(n), depth=d) for d, n in walk(app)]), flush=True)
        return 0
    if sys.argv[2] == "press":
        role, name = sys.argv[3], sys.argv[4]
        for _, node in walk(app):
            if node.getRoleName() == role and node.name == name:
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i).lower() == "press":
                        action.doAction(i)
                        print(json.dumps({"pressed": name}), flush=True)
                        return 0
        print(json.dumps({"error": "no %s named %s" % (role, name)}), flush=True)
        return 1
    return 2


sys.exit(main())
