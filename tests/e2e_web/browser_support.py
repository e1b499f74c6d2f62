"""What the browser tests share: Debian's headless Chromium through its WebDriver, and the way a
step fails."""
import os
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def chromium(profile, prefs=None):
    """Headless Chromium in Chinese at desk size, with its own profile folder."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--lang=zh-CN", "--no-first-run",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    if prefs:
        options.add_experimental_option("prefs", prefs)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    return driver


def shot(driver, shots, name):
    """Saves the window as shots/name when a screenshot folder was given."""
    if shots:
        driver.save_screenshot(os.path.join(shots, name))


def wait_for(driver, condition, message):
    """Waits up to ten seconds for a page the last click started to load. While the old page
    goes, what the condition looks at may vanish under it: that is asked again, not a failure."""
    for _ in range(100):
        try:
            if condition():
                return
        except WebDriverException:
            pass
        time.sleep(0.1)
    fail(message + "\n" + driver.current_url + "\n" + driver.page_source[:2000])
