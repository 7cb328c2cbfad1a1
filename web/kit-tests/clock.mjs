// The page's own time for checks of delays: the page is loaded again with the
// fake clock installed and its time stopped, so that from then on only the
// check moves it (page.clock.runFor). A delay is then measured in the page's
// time, never against how fast the machine runs the check.
export async function stopTime(page, ready, readyState = "visible") {
  await page.clock.install();
  await page.reload();
  await page.waitForSelector(ready, { state: readyState });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}
