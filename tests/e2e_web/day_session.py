#!/usr/bin/python3
"""The front-office manager's day page in Debian's headless Chromium, at a desk and on a phone.

Usage: day_session.py BASE_URL PASSWORD [SCREENSHOT_DIR]

Logs in, opens today's day page (one issued card and one failed issue on the server), checks its
totals, hours, reasons and encoders, and that its printed form leaves out the navigation; then, at
390 px wide, that the login page and every page fit the screen (a table too wide scrolls in its
own box; the page itself never scrolls sideways). Saves PNGs into SCREENSHOT_DIR when given.
Exits 0 when all of it held; prints what did not.
"""
import os
import sys

from selenium.webdriver.common.by import By

from browser_support import chromium, expect, shot, wait_for


def main():
    base, password = sys.argv[1:3]
    shots = sys.argv[3] if len(sys.argv) > 3 else ""
    profile = os.path.join(os.environ.get("TMPDIR", "/tmp"), "day-session-%d" % os.getpid())
    driver = chromium(profile)
    try:
        session(driver, base, password, shots)
    finally:
        driver.quit()
    print("day session: all steps passed")


def fits(driver):
    """Whether the page is no wider than the window: nothing is cut off or scrolls sideways."""
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


def session(driver, base, password, shots):
    driver.get(base + "/login")
    driver.find_element(By.NAME, "password").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_for(driver, lambda: driver.find_element(By.TAG_NAME, "h1").text == "状态", "no status page after login")

    driver.find_element(By.LINK_TEXT, "日报").click()
    wait_for(driver, lambda: "日报" in driver.find_element(By.TAG_NAME, "h1").text, "no day page")
    total = [cell.text for cell in driver.find_elements(By.CSS_SELECTOR, "#day-total td")]
    expect(total[:3] == ["合计", "1", "1"], "today's totals: %r" % total)
    hours = driver.find_element(By.ID, "day-hours").text
    expect("00:00–01:00" in hours and "23:00–24:00" in hours, "not every hour:\n" + hours)
    reasons = driver.find_element(By.ID, "day-reasons").text
    expect("1" in reasons and "200" not in reasons, "failures by reason:\n" + reasons)
    encoders = driver.find_element(By.ID, "day-encoders").text
    expect(encoders.splitlines()[-1].startswith("1 1 1"), "per encoder:\n" + encoders)
    expect(len(driver.find_elements(By.TAG_NAME, "svg")) >= 1, "no chart on the day page")
    shot(driver, shots, "web-day.png")

    # Printed, the page is the report alone: no navigation, no form.
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    expect(not driver.find_element(By.TAG_NAME, "header").is_displayed(), "navigation on the printout")
    expect(not driver.find_element(By.CSS_SELECTOR, "form.filter").is_displayed(), "form on the printout")
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

    # A phone: 390 px wide.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    for path, name in (("/", "status"), ("/day", "day"), ("/trail", "trail"), ("/charts", "charts"),
                       ("/rooms", "rooms")):
        driver.get(base + path)
        wait_for(driver, lambda: driver.find_element(By.TAG_NAME, "h1").text, "no page at " + path)
        expect(fits(driver), "%s is wider than a 390 px phone: %d px" %
               (path, driver.execute_script("return document.documentElement.scrollWidth")))
        shot(driver, shots, "web-phone-%s.png" % name)
    # The login page is drawn at the phone's width, not shrunk.
    driver.find_element(By.LINK_TEXT, "退出登录").click()
    wait_for(driver, lambda: driver.current_url.endswith("/login"), "logout did not end at the login page")
    expect(fits(driver), "the login page is wider than the phone")
    width = driver.execute_script("return window.innerWidth")
    expect(width <= 400, "the login page is laid out %d px wide on a 390 px phone" % width)
    shot(driver, shots, "web-phone-login.png")


if __name__ == "__main__":
    main()
