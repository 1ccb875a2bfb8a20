#!/usr/bin/python3
"""The web console in a real browser (Debian's chromium + chromedriver through Selenium) against
the real headless service: four channels stored as running, three of them relaying the RTSP
camera simulator to a private nginx-rtmp, one failing (a refused camera with a password).

Run 1, without a control token, with thirty more channels stored paused: the page lists the
channels with live bitrates, a channel named like markup shows that text and runs no script, no
command button is shown and a forged POST is refused 403; the failing row comes first, a click on
名称 sorts by name (kept over a reload), the filter box and a state's count narrow the list, and at
a phone's width (390 px) every card's name, state and cause fit without scrolling sideways. Run 2, with a token file: 暂停 on one row stops its ffmpeg and stores 暂停中,
全部运行 (confirmed) starts it again, and the log panel shows both commands; a channel whose ffmpeg
gets a fiftieth of the CPU time for its re-encode is shown live but degraded, with why and its
speed; 全部暂停 asks first: declined, nothing stops; confirmed, every ffmpeg ends.
No password shows anywhere.

Everything listens on 127.0.0.1; the servers, the service and the browser are stopped also when a
check fails. Exit 0: passed, 1: failed, 77: skipped (the browser cannot start here).

  web_console_test.py --bin BUILD/bin --scripts SCRIPTS [--screenshot PNG]
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.error
import urllib.request

NAMES = ['前门摄像头', '<img src=x onerror=alert(1)>', '仓库', '后门']
SPARE = 30   # run 1's channels stored paused, ids 4…33, named in the reverse order of their ids
SKIP = 77
REENCODE = {'checkstate1': 1, 'VdTransCode': '是'}


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = predicate()
        except IndexError:
            value = None   # a row the page has not drawn yet
        if value:
            return value
        time.sleep(0.3)
    raise Failed('timed out after %d s: %s' % (seconds, what))


def http(port, path, method='GET', headers=None):
    """(status, body) of one request to the service; the Host header is 127.0.0.1:port."""
    request = urllib.request.Request('http://127.0.0.1:%d%s' % (port, path), method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def relays(stream):
    """pids of processes with an argument naming the stream (the service's ffmpeg children)."""
    found = subprocess.run(['pgrep', '-f', '--', re.escape(stream)], stdout=subprocess.PIPE, text=True)
    return [int(pid) for pid in found.stdout.split()]


class Throttle:
    """Stops a process 980 ms of every second, as a tight CPU quota does, until stopped."""

    def __init__(self, pid):
        self.pid, self.done = pid, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.done.is_set():
                os.kill(self.pid, signal.SIGSTOP)
                self.done.wait(0.98)
                os.kill(self.pid, signal.SIGCONT)
                self.done.wait(0.02)
        except ProcessLookupError:
            pass

    def stop(self):
        self.done.set()
        self.thread.join()


class Group:
    """A child in a process group of its own, ended with its whole group."""

    def __init__(self, argv, log):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def stop(self, sig=signal.SIGTERM, grace=10):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode


def start_servers(scripts, folder):
    """nginx-rtmp and the camera simulator of lib-servers.sh, hosted by one bash; its servers die
    with it. Returns (shell, rtmp base URL, camera URL)."""
    script = ('cd "$1" && source "$2/lib-servers.sh" || exit 1\n'
              "trap 'stop_servers; exit 0' TERM\n"
              'start_nginx_rtmp nginx "$(free_port)" && start_rtsp_sim rtsp.log "$(free_port)" || exit 1\n'
              'echo "READY $NGINX_URL $RTSP_URL"\nwait -n\nstop_servers\n')
    log_path = os.path.join(folder, 'servers.log')
    shell = Group(['bash', '-c', script, 'bash', folder, scripts], open(log_path, 'w'))

    def ready():
        check(shell.proc.poll() is None, 'the test servers did not start:\n' + open(log_path).read())
        found = re.search(r'^READY (\S+) (\S+)$', open(log_path).read(), re.M)
        return found and found.groups()
    rtmp, camera = wait_for(ready, 40, 'the test servers')
    return shell, rtmp, camera


def write_config(path, rtmp, camera, spare=0):
    keys = ['[SET DEFAULT VALUE]', 'nextId=%d' % (4 + spare), 'm_bRTSPuseTCP=1']
    secret = camera.replace('rtsp://', 'rtsp://user:secret@')
    sources = [camera, camera, camera, 'rtsp://user:secret@127.0.0.1:1/door'] + [camera] * spare
    names = NAMES + ['备用摄像头 %02d' % (spare - i) for i in range(spare)]
    for id, (name, source) in enumerate(zip(names, sources)):
        for key, value in [('Name', name), ('SignalName', source if id != 2 else secret),
                           ('Adress', '%s/cam%d' % (rtmp, id)), ('checkstate', 1), ('checkstate1', 0),
                           ('checkstate2', 0), ('checkstate3', 1), ('checkstate4', 1), ('AdChannel', 2),
                           ('AdSmpLinGrate', 44100), ('AdBitRate', 64), ('VdWidth', 640), ('VdHeight', 360),
                           ('strAVState', '运行中' if id < 4 else '暂停中'), ('VdTransCode', '否')]:
            keys.append('%d+%s=%s' % (id, key, REENCODE.get(key, value) if id == 1 else value))
    # Channel 1 re-encodes its video, so that a CPU quota slows it down.
    keys += ['1+VdBitRate=300', '1+VdRameRate=25', '1+VdProFile=main']
    # Channel 3's camera refuses: it publishes its stand-in (备用画面) meanwhile.
    keys += ['3+StandIn=1']
    # Channel 0 publishes to two more addresses, one of them to an application nginx lacks.
    keys += ['0+Adress2=%s/cam0b' % rtmp, '0+Adress3=%s/cam0c' % rtmp.replace('/live', '/nosuchapp')]
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(keys) + '\n')


def start_service(binary, data, port, log, token_file=None, spare=0):
    argv = [binary, '--headless', '--dir', data, '--status-port', str(port)]
    if token_file:
        argv += ['--control-token-file', token_file]
    service = Group(argv, log)

    def live():
        check(service.proc.poll() is None, 'the service ended with %s' % service.proc.returncode)
        try:
            status = json.loads(http(port, '/status')[1])
        except (OSError, ValueError):
            return None
        channels = status['channels']
        return len(channels) == 4 + spare and all(c['bitrate_kbps'] > 0 for c in channels[:3]) and status
    return service, wait_for(live, 90, 'three channels live in /status')


def open_browser():
    """Headless chromium through chromedriver, or None when it cannot start here."""
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--no-sandbox', '--disable-gpu', '--window-size=1280,1000', '--lang=zh-CN']:
        options.add_argument(argument)
    try:
        return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    except WebDriverException as error:
        print('SKIP: chromium cannot start here: %s' % str(error).strip().splitlines()[0], file=sys.stderr)
        return None


def row(driver, id):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR, '#channels tbody tr[data-id="%d"]' % id)


def cells(driver, id):
    """The row's cell texts, read at once (the page refreshes the table every 2 s)."""
    return driver.execute_script('return [...document.querySelectorAll(\'#channels tr[data-id="%d"] td\')]'
                                 '.map(td => td.textContent)' % id)


def shown_ids(driver):
    return driver.execute_script('return [...document.querySelectorAll("#channels tbody tr")].map(r => Number(r.dataset.id))')


def open_alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        return driver.switch_to.alert
    except NoAlertPresentException:
        return None


def list_checks(driver, screenshot, camera):
    """Run 1's 34 channels: failing first, by name, filtered, and as cards at a phone's width."""
    from selenium.webdriver.common.by import By
    spare = list(range(4, 4 + SPARE))
    wait_for(lambda: shown_ids(driver) == [3, 0, 1, 2] + spare, 10, 'the failing row first, then config.ini\'s order')
    driver.find_element(By.CSS_SELECTOR, '#channels th[data-sort="name"]').click()
    wait_for(lambda: [id for id in shown_ids(driver) if id >= 4] == spare[::-1], 5, 'the spare channels by name')
    driver.refresh()
    wait_for(lambda: [id for id in shown_ids(driver) if id >= 4] == spare[::-1], 10, 'the order kept over a reload')
    # By name, cause and address (also of channels that never ran); a masked password matches nothing.
    for text, ids in [('仓库', [2]), ('拒绝连接', [3]), ('1/door', [3]), (camera[7:], [0, 1, 2] + spare),
                      ('secret', []), ('', None)]:
        driver.execute_script('const f = document.getElementById("filter"); f.value = arguments[0];'
                              'f.dispatchEvent(new Event("input"))', text)
        wait_for(lambda: sorted(shown_ids(driver)) == ids if ids is not None else len(shown_ids(driver)) == 34, 5,
                 'the filter ' + text)
    for show, ids in [('stopped', spare[::-1]), ('failing', [3]), ('failing', None)]:
        driver.find_element(By.CSS_SELECTOR, '#counts button[data-show="%s"]' % show).click()
        wait_for(lambda: shown_ids(driver) == ids if ids else len(shown_ids(driver)) == 34, 15, 'the count ' + show)
    # A phone, failing first again: every card's name, state and cause within the width, the name
    # on one line.
    driver.execute_script('location.hash = ""')
    driver.set_window_size(390, 1500)
    fits = (
        'const width = window.innerWidth, rows = [...document.querySelectorAll("#channels tbody tr")];'
        'const box = (row, name) => row.querySelector("td." + name).getBoundingClientRect();'
        'return document.documentElement.scrollWidth <= width && rows.length === 34 && rows.every((row) =>'
        '  box(row, "name").right <= width && box(row, "name").height < 30 && box(row, "state").right <= width &&'
        '  box(row, "state").width > 0 && box(row, "cause").right <= width);')
    wait_for(lambda: driver.execute_script(fits), 10, 'the cards within 390 px')
    check(cells(driver, 3)[5] and driver.find_element(By.CSS_SELECTOR, 'tr[data-id="3"] td.cause').is_displayed(),
          'the failing card shows its cause')
    if screenshot:
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        driver.save_screenshot(os.path.join(os.path.dirname(screenshot), 'console-phone.png'))
    driver.set_window_size(1280, 1000)


def outputs_checks(driver, port):
    """Channel 0 publishes to three addresses, the third an application nginx lacks: /status and
    the page say which one fails and why, the channel counts as 质量差 and keeps its bitrate, and
    its details list the three."""
    from selenium.webdriver.common.by import By
    def states():
        channel = [c for c in json.loads(http(port, '/status')[1])['channels'] if c['id'] == 0][0]
        return channel['state'], [(o['output'], o['state'], o['bytes'] > 0, (o['failure'] or {}).get('cause'))
                                  for o in channel.get('outputs', [])]
    wait_for(lambda: states() == ('live', [(1, 'live', True, None), (2, 'live', True, None), (3, 'failing', False, 'publish_refused')]),
             60, 'channel 0 live on two addresses and failing on the third in /status: %s' % (states(),))
    wait_for(lambda: 'degraded' in row(driver, 0).get_attribute('class') and cells(driver, 0)[5].startswith('推流地址3失败：')
             and cells(driver, 0)[1].endswith('kbps'), 20, 'channel 0 shown 质量差 with its failing address')
    row(driver, 0).click()
    # Read at once: the page redraws the table at every refresh.
    rows = lambda: driver.execute_script('return [...document.querySelectorAll("#outputs tbody tr")].map(r => r.textContent)')
    wait_for(lambda: len(rows()) == 3 and '直播中' in rows()[0] and '直播中' in rows()[1] and '失败（' in rows()[2], 20,
             'the three addresses in the details')
    driver.find_element(By.ID, 'details-close').click()


def read_only_run(driver, port, screenshot, camera):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    driver.get('http://127.0.0.1:%d/' % port)
    wait_for(lambda: all(cells(driver, id)[1].endswith('kbps') for id in range(3)), 20, 'live bitrates in the page')
    check([cells(driver, id)[0] for id in range(4)] == NAMES, 'the names, as text: %s' % [cells(driver, id)[0] for id in range(4)])
    check(not driver.find_elements(By.CSS_SELECTOR, '#channels img'), 'a name became markup')
    try:
        driver.switch_to.alert
        raise Failed('a script from a channel name ran (an alert is open)')
    except NoAlertPresentException:
        pass
    # Its end is noticed at one supervision tick and counted at the next.
    wait_for(lambda: 'failing' in row(driver, 3).get_attribute('class') and '摄像头拒绝连接' in cells(driver, 3)[5]
             and cells(driver, 3)[5].startswith('备用画面（自 '), 30, 'the failing row marked, on its stand-in, with its cause')
    buttons = [b for b in driver.find_elements(By.TAG_NAME, 'button') if b.is_displayed()]
    check(not [b.text for b in buttons if b.text in ('运行', '暂停', '全部运行', '全部暂停', '重新加载配置')],
          'a command button is shown without a token: %s' % [b.text for b in buttons])
    status, body = http(port, '/api/channels/0/pause', 'POST', {'Authorization': 'Bearer guessed-token-0123456'})
    check(status == 403 and '只读' in json.loads(body)['error'], 'a forged POST: %d %s' % (status, body))
    outputs_checks(driver, port)
    list_checks(driver, screenshot, camera)


def command_run(driver, port, data, rtmp, screenshot):
    from selenium.webdriver.common.by import By
    driver.get('http://127.0.0.1:%d/' % port)
    wait_for(lambda: driver.find_element(By.ID, 'token').is_displayed(), 10, 'the token field')
    check(not driver.find_elements(By.CSS_SELECTOR, 'button.pause'), 'row buttons before the token was given')
    driver.find_element(By.ID, 'token').send_keys(open(os.path.join(data, '..', 'token')).read().strip())
    driver.find_element(By.CSS_SELECTOR, '#token-form button').click()
    stream = '%s/cam2' % rtmp
    check(len(relays(stream)) == 1, 'channel 2 has no ffmpeg before the pause')
    throttle = Throttle(relays('%s/cam1' % rtmp)[0])
    try:
        command_checks(driver, port, data, rtmp, stream)
        # Slow for thirty seconds: degraded, with the sentence in the cause column and the
        # speed in the bitrate cell's title; still relaying.
        wait_for(lambda: 'degraded' in row(driver, 1).get_attribute('class') and
                 cells(driver, 1)[5].startswith('本机 CPU 不足：转码速度只有 0.') and
                 '倍实时' in row(driver, 1).find_element(By.CSS_SELECTOR, 'td.bitrate').get_attribute('title'),
                 120, 'the throttled channel shown degraded')
        check(driver.find_element(By.ID, 'count-degraded').text == '2', 'the degraded count (and channel 0\'s failing address)')
        screenshot_run(driver, port, screenshot)
        pause_all(driver, data, rtmp)
    finally:
        throttle.stop()


def command_checks(driver, port, data, rtmp, stream):
    from selenium.webdriver.common.by import By

    wait_for(lambda: row(driver, 2).find_elements(By.CSS_SELECTOR, 'button.pause'), 10, 'the row buttons')[0].click()
    wait_for(lambda: not relays(stream), 10, 'the paused channel\'s ffmpeg to end')
    ini = os.path.join(data, 'config.ini')
    check('2+strAVState=暂停中' in open(ini, encoding='utf-8').read(), 'the pause was not stored')
    wait_for(lambda: cells(driver, 2)[2] == '暂停中', 10, 'the row to say 暂停中')
    check(len(relays('%s/cam0' % rtmp)) == 2, 'the other channels were touched')  # channel 0's two pushers

    driver.find_element(By.ID, 'run-all').click()
    alert = wait_for(lambda: open_alert(driver), 5, 'the confirmation of 全部运行')
    check('将启动 1 个已暂停的信号' in alert.text, 'the confirmation: ' + alert.text)
    alert.accept()
    wait_for(lambda: len(relays(stream)) == 1, 15, 'run all to start the paused channel again')
    check('2+strAVState=运行中' in open(ini, encoding='utf-8').read(), 'run all was not stored')
    wait_for(lambda: cells(driver, 2)[2] == '运行中' and cells(driver, 2)[1].endswith('kbps'), 30,
             'the row to relay again')
    log = wait_for(lambda: '网页命令：全部运行' in driver.find_element(By.ID, 'log').text and
                   driver.find_element(By.ID, 'log').text, 10, 'the commands in the log panel')
    check(re.search(r'信号 仓库 \(id 2\): 网页命令：暂停\n.*信号 仓库 \(id 2\): 已暂停', log), 'the pause in the log:\n' + log)

    row(driver, 3).click()
    wait_for(lambda: '摄像头拒绝连接' in driver.find_element(By.ID, 'failure-text').text, 10, 'the failing row\'s details')
    time.sleep(2.5)   # one more refresh: every row live again, before the picture
    for text in [driver.page_source, http(port, '/status')[1], http(port, '/api/log')[1],
                 http(port, '/api/channels/3/details')[1]]:
        check('secret' not in text, 'a camera password shows: ' + text[:2000])


def pause_all(driver, data, rtmp):
    """全部暂停 names how many channels it stops; declined, it sends nothing; confirmed, all stop."""
    from selenium.webdriver.common.by import By
    for accept in (False, True):
        driver.find_element(By.ID, 'pause-all').click()
        alert = wait_for(lambda: open_alert(driver), 5, 'the confirmation of 全部暂停')
        check('将暂停 4 个正在运行的信号' in alert.text, 'the confirmation: ' + alert.text)
        alert.accept() if accept else alert.dismiss()
        if not accept:
            check(driver.find_element(By.ID, 'command-result').text == '已取消全部暂停', 'the declined pause')
    wait_for(lambda: not any(relays('%s/cam%d' % (rtmp, id)) for id in range(3)), 15, 'every ffmpeg to end')
    check('0+strAVState=暂停中' in open(os.path.join(data, 'config.ini'), encoding='utf-8').read(), 'the pause stored')


def screenshot_run(driver, port, screenshot):
    from selenium.webdriver.common.by import By
    # A preview of a live channel: the source check's frame and report, fetched on demand.
    row(driver, 0).click()
    wait_for(lambda: driver.find_element(By.ID, 'preview-button').is_displayed(), 10, 'the preview button')
    driver.find_element(By.ID, 'preview-button').click()
    wait_for(lambda: driver.execute_script('const i = document.getElementById("preview");'
                                           'return !i.hidden && i.complete && i.naturalWidth;'), 20, 'the preview picture')
    wait_for(lambda: '视频：H.264' in driver.find_element(By.ID, 'check-report').text, 10, 'the check\'s report')
    if screenshot:
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        driver.set_window_size(1280, driver.execute_script('return document.body.scrollHeight') + 40)
        driver.save_screenshot(screenshot)


def browser_run(prefix, what, test):
    """Parses --bin, --scripts and --screenshot, starts the test servers in a new temporary folder
    and runs test(site) (site: args, binary, root, data, log, rtmp, camera, started, driver); the
    browser, every service in site.started and the servers are stopped also when a check fails.
    Returns the exit code: 0, 1, or SKIP when test returns it (the browser cannot start)."""
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--scripts', required=True)
    parser.add_argument('--screenshot')
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        site = types.SimpleNamespace(args=args, binary=os.path.join(os.path.abspath(args.bin), 'CamRelay'),
                                     root=root, data=os.path.join(root, 'data'),
                                     log=open(os.path.join(root, 'service.log'), 'w'), started=[], driver=None)
        os.mkdir(site.data)
        try:
            shell, site.rtmp, site.camera = start_servers(os.path.abspath(args.scripts), root)
            site.started.append(shell)
            if test(site) == SKIP:
                return SKIP
            print(what + ': all checks passed' + (', screenshot ' + args.screenshot if args.screenshot else ''))
            return 0
        except (Failed, OSError) as failure:
            print('FAILED: %s' % failure, file=sys.stderr)
            site.log.flush()
            print('--- service log ---\n' + open(os.path.join(root, 'service.log')).read()[-6000:], file=sys.stderr)
            return 1
        finally:
            if site.driver is not None:
                site.driver.quit()
            for group in reversed(site.started):
                group.stop()


def console_test(site):
    rtmp, camera, data, log = site.rtmp, site.camera, site.data, site.log
    write_config(os.path.join(data, 'config.ini'), rtmp, camera, SPARE)
    with socket.create_server(('127.0.0.1', 0)) as free:
        port = free.getsockname()[1]
    service, _ = start_service(site.binary, data, port, log, spare=SPARE)
    site.started.append(service)
    site.driver = open_browser()
    if site.driver is None:
        return SKIP
    read_only_run(site.driver, port, site.args.screenshot, camera)
    check(service.stop() == 0, 'the service did not end cleanly')
    write_config(os.path.join(data, 'config.ini'), rtmp, camera)
    token = os.path.join(site.root, 'token')
    with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
        f.write('web-console-test-token-%d\n' % os.getpid())
    service, _ = start_service(site.binary, data, port, log, token)
    site.started.append(service)
    command_run(site.driver, port, data, rtmp, site.args.screenshot)
    check(service.stop() == 0, 'the service did not end cleanly')


if __name__ == '__main__':
    sys.exit(browser_run('camrelay-web-', 'web console', console_test))
