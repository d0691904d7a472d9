// Frame times in the real window (WebKitGTK through WebKitWebDriver) while each look scrolls
// 2,000 rows of a generated library, 120 px a frame; beside them the frames of the window left
// still, the bare cadence of the same screen.
//
//   node bench/window_scroll.mjs /path/to/noraltac WORK_FOLDER
// Runs inside a virtual screen and a session bus of its own (see window_scroll.sh); the
// library is already in WORK_FOLDER/data.

import path from "node:path";
import { By, openWindow, scrollLook, startWebDriver, until, windowEnvironment } from "../tests/e2e/webdriver_support.mjs";

const [programArg, work] = process.argv.slice(2);
const env = windowEnvironment(work);
const webdriver = await startWebDriver(env);
let driver;
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const ms = (value) => `${value.toFixed(1)} ms`;
try {
  driver = await openWindow(webdriver, path.resolve(programArg));
  await driver.manage().window().setRect({ width: 1280, height: 900 });
  await driver.wait(until.elementLocated(By.css(".nt-library[data-columns]")), 120000);
  await driver.manage().setTimeouts({ script: 300000 });
  const still = await scrollLook(driver, null, 0);
  console.log(`real window left still: frame p50 ${ms(quantile(still, 0.5))}, p95 ${ms(quantile(still, 0.95))}`);
  for (const look of ["list", "grid", "dense"]) {
    const frames = await scrollLook(driver, look, 2000);
    console.log(`real window scroll ${look} (2,000 rows, ${frames.length} frames): frame p50 ${ms(quantile(frames, 0.5))}, p95 ${ms(quantile(frames, 0.95))}; still window p95 ${ms(quantile(still, 0.95))}`);
  }
} finally {
  await driver?.quit().catch(() => undefined);
  webdriver.process.kill();
}
