#!/usr/bin/python3
"""A person at the web console, in Debian's headless Chromium driven through its WebDriver.

Usage: browser_session.py BASE_URL PASSWORD ROOM HOSTILE_GUEST DOWNLOAD_DIR [SCREENSHOT_DIR]

Logs in (after one wrong password), finds the issued card of ROOM in the trail, filters by ROOM,
downloads the CSV of the filter into DOWNLOAD_DIR, checks the guest name HOSTILE_GUEST is shown as
text, visits every page (saving a PNG of each into SCREENSHOT_DIR when given) and logs out.
Exits 0 when all of it held; prints what did not.
"""
import os
import sys
import time

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By

from browser_support import chromium, expect, fail, shot, wait_for


def main():
    base, password, room, hostile, downloads = sys.argv[1:6]
    shots = sys.argv[6] if len(sys.argv) > 6 else ""
    driver = chromium(os.path.join(downloads, "profile"),
                      {"download.default_directory": downloads, "download.prompt_for_download": False})
    try:
        session(driver, base, password, room, hostile, downloads, shots)
    finally:
        driver.quit()
    print("browser session: all steps passed")


def session(driver, base, password, room, hostile, downloads, shots):
    # Every page but the login page sends a stranger to the login page.
    driver.get(base + "/trail")
    expect(driver.current_url.endswith("/login"), "no session, yet " + driver.current_url)

    driver.find_element(By.NAME, "password").send_keys("not-the-password")
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_for(driver, lambda: "密码错误" in driver.page_source, "a wrong password was not refused")
    shot(driver, shots, "web-login.png")

    driver.find_element(By.NAME, "password").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_for(driver, lambda: driver.find_element(By.TAG_NAME, "h1").text == "状态", "no status page after login")
    cookies = driver.get_cookies()
    expect(any(c["name"] == "vorpade_session" and c["httpOnly"] and c.get("sameSite") == "Strict"
               for c in cookies), "session cookie attributes: %r" % cookies)
    shot(driver, shots, "web-status.png")

    # The issued card is in the trail, its room as the desk writes it (building-floor-room of the
    # lock), and its guest's name is text, not markup.
    shown = "%s-%s-%s" % (room[0], room[1:3], room[3:])
    driver.get(base + "/trail")
    trail = driver.find_element(By.ID, "trail").text
    expect("发卡" in trail and shown in trail, "no issued card of %s in the trail:\n%s" % (shown, trail))
    records = driver.find_element(By.ID, "records")
    names = [cell.text for cell in records.find_elements(By.CSS_SELECTOR, "td:nth-child(4)")]
    expect(hostile in names, "guest name %r not shown as text: %r" % (hostile, names))
    try:
        driver.switch_to.alert
        fail("the guest name ran as a script")
    except NoAlertPresentException:
        pass
    expect(driver.execute_script("return window.hostileRan === undefined"), "the guest name ran")

    # Filter by room: every row is that room's.
    field = driver.find_element(By.NAME, "room")
    field.clear()
    field.send_keys(room)
    driver.find_element(By.CSS_SELECTOR, "form.filter button[type=submit]").click()
    wait_for(driver, lambda: "room=" + room in driver.current_url, "filter not in the address")
    rows = driver.find_elements(By.CSS_SELECTOR, "#trail tr")[1:]
    expect(rows, "no rows for room " + room)
    for row in rows:
        expect(shown in row.text, "row of another room under the filter: " + row.text)
    shot(driver, shots, "web-trail.png")

    # The CSV of the filter lands in the download folder.
    driver.find_element(By.LINK_TEXT, "下载 CSV").click()
    target = os.path.join(downloads, "trail.csv")
    for _ in range(100):
        if os.path.exists(target) and not os.path.exists(target + ".crdownload"):
            break
        time.sleep(0.1)
    expect(os.path.exists(target), "no CSV downloaded into " + downloads)

    driver.get(base + "/charts")
    expect(len(driver.find_elements(By.TAG_NAME, "svg")) >= 1, "no chart on the charts page")
    shot(driver, shots, "web-charts.png")
    driver.get(base + "/rooms")
    expect(driver.find_element(By.TAG_NAME, "h1").text == "房间", "no rooms page")
    shot(driver, shots, "web-rooms.png")

    driver.find_element(By.LINK_TEXT, "退出登录").click()
    wait_for(driver, lambda: driver.current_url.endswith("/login"), "logout did not end at the login page")
    driver.get(base + "/")
    expect(driver.current_url.endswith("/login"), "the session outlived the logout")


if __name__ == "__main__":
    main()
