"""A complete local session, told step by step. Run through scripts/demo.
With --wayland the host runs on a headless GNOME Wayland desktop instead of
Xvfb, next to a Wayland application of its own."""

import os
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import desktop  # noqa: E402
import harness  # noqa: E402
import gnome_desktop  # noqa: E402


def say(text):
    print(text, flush=True)


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def crop_window(display, window, shot, path):
    x, y, w, h = desktop.window_geometry(display, window)
    harness.subprocess.run(["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(path)], check=True)


def files_window_and_menu(partner, viewer, out):
    """Opens the files window over the viewer (Ctrl+Alt+F), photographs it with
    the host's drive list, closes it, then photographs the window menu."""
    d = partner.display
    d.run("xdotool", "windowfocus", "--sync", viewer, check=False)
    d.key("ctrl+alt+f")
    files = d.wait_window(klass="KVXFiles")
    try:
        partner.log.wait_for(r"^\[e2e\] files channel verified$", 30)
        time.sleep(1.5)  # the host's drive list arrives
    except TimeoutError:
        say("  the files channel did not open")
    d.screenshot(out / "partner-files.png")
    crop_window(d, files, out / "partner-files.png", out / "files-window.png")
    d.close_window(files)
    # A right click on the strip opens the window menu.
    d.run("xdotool", "mousemove", "--window", viewer, "640", "17")
    d.run("xdotool", "click", "3")
    time.sleep(0.8)
    d.screenshot(out / "viewer-menu.png")
    d.key("Escape")
    say(f"Screenshots: {out / 'files-window.png'} (files window), {out / 'viewer-menu.png'} (window menu)")


def add_wayland_host(lab):
    """The host app on a headless GNOME desktop (mutter, PipeWire, a bus of its
    own) through its XWayland display, the way a user's app runs on GNOME
    Wayland, with a Wayland application drawing a white window with a magenta
    square beside it."""
    missing = gnome_desktop.missing_tools()
    if missing:
        raise SystemExit("demo --wayland needs " + " ".join(missing) + " (scripts/install-deps installs them)")
    gnome = gnome_desktop.GnomeDisplay(lab.workdir, 1280, 800)
    lab.displays.append(gnome)
    recorder = harness.build_dir() / "tests" / "e2e" / "morvanta-input-recorder"
    gnome.spawn("wayland-app", [str(recorder), "700", "600"],
                env=dict(gnome.env_gnome, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY="wayland-0",
                         QT_WAYLAND_DISABLE_WINDOWDECORATION="1"))
    harness.LogFile(gnome.dir / "wayland-app.log").wait_for(r"^ready$", 20)
    host = harness.App(lab.workdir, "host", gnome, lab.server, extra_env=gnome.app_env())
    lab.apps.append(host)
    backend = host.log.wait_for(r"^\[platform\] desktop backend: (.*)$").group(1)
    say(f"Desktop 1 is GNOME on Wayland (mutter --headless, XWayland {gnome.name}); the app chose: {backend}")
    return host


def main():
    args = sys.argv[1:]
    wayland = "--wayland" in args
    args = [a for a in args if a != "--wayland"]
    out = Path(args[0] if args else "demo-output").resolve()
    out.mkdir(parents=True, exist_ok=True)
    lab = harness.Lab(keep=out / "run")
    saved_xauthority = os.environ.get("XAUTHORITY")
    ok = False
    try:
        say(f"Server listening on {lab.server.url()} (TURN relay {lab.server.turn_addr or 'none'})")
        host = add_wayland_host(lab) if wayland else lab.add_app("host")
        say(f"Desktop 1 ({host.display.name}): the app registered and shows ID {grouped(host.id)}")
        partner = lab.add_app("partner")
        say(f"Desktop 2 ({partner.display.name}): the app registered and shows ID {grouped(partner.id)}")

        password = host.read_password()
        say(f"Desktop 1: the user copies the password: {password}")
        say(f"Desktop 2: the user types {grouped(host.id)} and the password, then presses Connect")
        partner.connect_to(grouped(host.id), password)
        prompt = host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        say("Desktop 1: \"Partner " + grouped(partner.id) + " entered the correct password and wants to "
            "connect to this PC and control it.\" - the user clicks Accept")
        if wayland:
            # XWayland has no root window to photograph: the prompt's own window.
            host.display.run("import", "-window", prompt, str(out / "host-prompt.png"), timeout=30)
        else:
            host.display.screenshot(out / "host-prompt.png")
        host.display.click(prompt, *harness.PROMPT["accept"])

        viewer = partner.viewer_window()
        # The code shows once the password proof is made; "verifying..." goes with the verification.
        title = harness.wait_until(lambda: re.search(r" \| code (\d{3} \d{3})$", partner.display.window_name(viewer)),
                                   40, "the verified session")
        viewer_code = title.group(1)
        host_code = host.log.wait_for(r"safety code (\d{3} \d{3})").group(1)
        path = host.log.wait_for(r"^\[result\] PATH = (.*)$").group(1)
        say(f"Session verified: path {path}")
        say(f"  viewer window title: {partner.display.window_name(viewer)}")
        say(f"  safety code on desktop 2 (viewer): {viewer_code}")
        say(f"  safety code on desktop 1 (host):   {host_code}")
        say("  the codes " + ("MATCH" if viewer_code == host_code else "DIFFER"))
        time.sleep(1.5)
        say(f"  desktop 1 status line: {host.status()}")
        say(f"  desktop 2 status line: {partner.status()}")

        say("Desktop 1: a terminal scrolls text and a window moves about")
        desk = desktop.ScriptedDesktop(host.display, lab.workdir, 1280, 800)
        try:
            picture = None
            try:
                picture = harness.wait_until(
                    lambda: re.search(r" - (\d+x\d+) \| (\d+) fps \| (\d+) ms \| ([\d.]+) Mbps",
                                      partner.display.window_name(viewer)) if
                    " - 0x0 " not in partner.display.window_name(viewer) else None, 30, "the first picture")
            except TimeoutError:
                say("  the viewer shows no picture yet (the host streams nothing)")
            if picture:
                time.sleep(3)
                say(f"  viewer window title while it moves: {partner.display.window_name(viewer)}")
                if not wayland:
                    host.display.screenshot(out / "host-moving.png")
                partner.display.screenshot(out / "partner-moving.png")
                desk.pause()
                try:
                    partner.log.wait_for(r"^\[viewer\] lossless still ", 20)
                    say("  the screen is idle: the host sent its lossless still")
                except TimeoutError:
                    say("  the screen is idle (no lossless still seen)")
                time.sleep(1)
            if not wayland:
                host.display.screenshot(out / "host-desktop.png")
            partner.display.screenshot(out / "partner-desktop.png")
        finally:
            desk.stop()
        crop_window(partner.display, viewer, out / "partner-desktop.png", out / "viewer-window.png")
        if wayland:
            # The Wayland desktop is seen through the viewer: an X screenshot
            # of XWayland would miss the Wayland application and the shell.
            say(f"Screenshots: {out / 'viewer-window.png'} (the GNOME Wayland desktop in the viewer), "
                f"{out / 'partner-desktop.png'}, {out / 'host-prompt.png'}")
        else:
            harness.subprocess.run(["convert", str(out / "host-desktop.png"), str(out / "viewer-window.png"),
                                    "-background", "gray20", "-gravity", "center", "+append",
                                    str(out / "host-and-viewer.png")], check=True)
            say(f"Screenshots: {out / 'host-and-viewer.png'} (host display left, viewer window right), "
                f"{out / 'host-desktop.png'}, {out / 'partner-desktop.png'}, {out / 'host-prompt.png'}")

        say("Desktop 2: the user opens the files window, closes it and opens the window menu")
        files_window_and_menu(partner, viewer, out)

        say("Desktop 2: the user closes the viewer window")
        partner.display.close_window(viewer)
        partner.wait_status(r"^Ready - outgoing session closed$")
        host.wait_status(r"^Ready - session with .* ended$")
        say(f"  desktop 1 status line: {host.status()}")
        say(f"  desktop 2 status line: {partner.status()}")
        new_password = host.read_password()
        say(f"Desktop 1: the password changed after the session: {password} -> {new_password}")
        ok = viewer_code == host_code and new_password != password
    finally:
        lab.close()
        if saved_xauthority is None:
            os.environ.pop("XAUTHORITY", None)
        else:
            os.environ["XAUTHORITY"] = saved_xauthority
        say(f"Everything stopped. Logs: {lab.workdir}")
    say("demo: " + ("session verified end to end" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
