// Browser checks of the component kit and theme against the harness page
// (kit-harness/). Each check gets a freshly loaded page.
import assert from "node:assert/strict";
import { stopTime } from "./clock.mjs";

const PALETTE = {
  "surface-0": "oklch(18% .008 265)",
  "surface-1": "oklch(22% .008 265)",
  "surface-2": "oklch(26% .009 265)",
  border: "oklch(32% .01 265)",
  fg: "oklch(92% .005 265)",
  "fg-muted": "oklch(68% .01 265)",
  primary: "oklch(68% .15 250)",
  "primary-deep": "oklch(48% .16 255)",
  "status-ok": "oklch(72% .16 150)",
  "status-warn": "oklch(78% .15 80)",
  "status-error": "oklch(65% .19 25)",
  "status-idle": "oklch(52% .01 265)",
};
const DARK_FG = "oklch(16% .01 265)";

// Semantic token -> palette colour (or a literal).
const SEMANTIC = {
  background: "surface-0",
  foreground: "fg",
  card: "surface-1",
  "card-foreground": "fg",
  popover: "surface-1",
  "popover-foreground": "fg",
  primary: "primary",
  "primary-foreground": DARK_FG,
  secondary: "surface-2",
  "secondary-foreground": "fg",
  muted: "surface-2",
  "muted-foreground": "fg-muted",
  accent: "surface-2",
  "accent-foreground": "fg",
  destructive: "status-error",
  "destructive-foreground": "fg",
  input: "border",
  ring: "primary",
  sidebar: "surface-1",
  "sidebar-foreground": "fg-muted",
  "sidebar-primary": "primary",
  "sidebar-primary-foreground": DARK_FG,
  "sidebar-accent": "surface-2",
  "sidebar-accent-foreground": "fg",
  "sidebar-border": "border",
  "sidebar-ring": "primary",
};

const literal = (c) => PALETTE[c] ?? c;

// The browser's computed form of a colour written in CSS.
async function resolve(page, css) {
  return page.evaluate((value) => {
    const el = document.createElement("div");
    el.style.color = value;
    document.body.append(el);
    const out = getComputedStyle(el).color;
    el.remove();
    return out;
  }, css);
}

async function style(page, selector, ...props) {
  return page.$eval(
    selector,
    (el, names) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    },
    props,
  );
}

async function box(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

const near = (actual, expected, what, tolerance = 0.05) =>
  assert.ok(Math.abs(actual - expected) < tolerance, `${what}: expected ${expected}, got ${actual}`);

// Black at 50 %, in whichever notation the browser computes it.
const HALF_BLACK = /^(rgba\(0, 0, 0, 0\.5\)|oklab\(0 0 0 \/ 0\.5\))$/;

export const tests = [
  {
    name: "sizes of buttons, fields, switches, rows and handles",
    async run(page) {
      // [selector, height, width or null, font size or null]
      const table = [
        ["#btn-size-default", 28, null, "14px"],
        ["#btn-size-xs", 20, null, "11px"],
        ["#btn-size-sm", 24, null, "12px"],
        ["#btn-size-lg", 36, null, "14px"],
        ["#btn-size-icon", 28, 28, null],
        ["#btn-size-icon-xs", 20, 20, null],
        ["#btn-size-icon-sm", 24, 24, null],
        ["#btn-size-icon-lg", 36, 36, null],
        ["#btn-size-default svg", 16, 16, null],
        ["#btn-size-xs svg", 12, 12, null],
        ["#btn-size-icon-xs svg", 12, 12, null],
        ["#input", 24, null, "12px"],
        ["#select", 24, null, "12px"],
        ["#select-sm", 20, null, "12px"],
        ["#textarea", 48, null, "12px"],
        ["#switch", 18.4, 32, null],
        ["#switch [data-slot=switch-thumb]", 16, 16, null],
        ["#switch-sm", 14, 24, null],
        ["#switch-sm [data-slot=switch-thumb]", 12, 12, null],
        ["#row", 28, null, "12px"],
        ["#row-default", 28, null, "12px"],
        ["#group-label", 24, null, "11px"],
        ["#sidebar", 800, 256, null],
        ["#tabs-list", 36, null, null],
        ["#handle", 94, 1, null],
        ["#handle > div", 16, 12, null],
        ["#scroll [data-slot=scroll-area-scrollbar]", 62, 10, null],
        ["#badge", null, null, "12px"],
      ];
      for (const [sel, h, w, font] of table) {
        const b = await box(page, sel);
        if (h !== null) near(b.height, h, `${sel} height`);
        if (w !== null) near(b.width, w, `${sel} width`);
        if (font !== null) assert.equal((await style(page, sel, "font-size"))["font-size"], font, `${sel} font size`);
      }
      const label = await style(page, "#group-label", "text-transform", "font-weight");
      assert.deepEqual(label, { "text-transform": "uppercase", "font-weight": "600" });
      assert.equal((await style(page, "#row", "height"))["height"], "28px");
      assert.equal((await style(page, "#textarea", "min-height"))["min-height"], "48px");
      assert.equal(await page.$eval("#row", (el) => el.getAttribute("data-active")), "true");
      assert.equal(await page.$eval("#row-default", (el) => el.hasAttribute("data-active")), false);
    },
  },
  {
    name: "slots, variants and sizes are exposed as data attributes",
    async run(page) {
      const attrs = await page.$eval("#btn-size-xs", (el) => [el.dataset.slot, el.dataset.variant, el.dataset.size]);
      assert.deepEqual(attrs, ["button", "default", "xs"]);
      assert.deepEqual(
        await page.$eval("#btn-link-child", (el) => [el.tagName, el.dataset.slot]),
        ["A", "button"],
      );
      for (const [sel, slot] of [
        ["#group", "button-group"],
        ["#badge", "badge"],
        ["#input", "input"],
        ["#textarea", "textarea"],
        ["#switch", "switch"],
        ["#select", "select-trigger"],
        ["#tabs-list", "tabs-list"],
        ["#scroll", "scroll-area"],
        ["#sidebar", "sidebar"],
        ["#row", "sidebar-menu-button"],
        ["#group-label", "sidebar-group-label"],
        ["#handle", "resizable-handle"],
        ["#skeleton", "skeleton"],
      ]) {
        assert.equal(await page.$eval(sel, (el) => el.getAttribute("data-slot")), slot, sel);
      }
      assert.equal(await page.$eval("#sidebar", (el) => el.closest("[data-slot=sidebar-wrapper]") !== null), true);
    },
  },
  {
    name: "theme colours resolve to the palette",
    async run(page) {
      // Every semantic token, through its variable, equals its palette colour.
      const tokens = Object.keys(SEMANTIC);
      const computed = await page.evaluate((names) => {
        return names.map((n) => {
          const el = document.createElement("div");
          el.style.color = `var(--color-${n})`;
          document.body.append(el);
          const c = getComputedStyle(el).color;
          el.remove();
          return c;
        });
      }, tokens);
      for (let i = 0; i < tokens.length; i++) {
        assert.equal(computed[i], await resolve(page, literal(SEMANTIC[tokens[i]])), `token ${tokens[i]}`);
      }
      for (const [name, value] of Object.entries(PALETTE)) {
        assert.equal(await resolve(page, `var(--color-${name})`), await resolve(page, value), `palette ${name}`);
      }
      // Where users meet them.
      const body = await style(page, "body", "background-color", "color");
      assert.equal(body["background-color"], await resolve(page, PALETTE["surface-0"]));
      assert.equal(body["background-color"], "oklch(0.18 0.008 265)");
      assert.equal(body.color, await resolve(page, PALETTE.fg));
      const primary = await style(page, "#btn-default", "background-color", "color");
      assert.equal(primary["background-color"], await resolve(page, PALETTE.primary));
      assert.equal(primary.color, await resolve(page, DARK_FG));
      assert.equal((await style(page, "#sidebar", "background-color"))["background-color"], await resolve(page, PALETTE["surface-1"]));
      assert.equal((await style(page, "#scroll", "border-top-color"))["border-top-color"], await resolve(page, PALETTE.border));
      assert.equal((await style(page, "#dv-probe", "background-color"))["background-color"], await resolve(page, PALETTE["surface-0"]));
      // Dark variants, selected by the class on the root element.
      const mix = (name, pct) => `color-mix(in oklab, ${PALETTE[name]} ${pct}%, transparent)`;
      const dark = [
        ["#btn-destructive", "background-color", mix("status-error", 60)],
        ["#btn-outline", "background-color", mix("border", 30)],
        ["#input", "background-color", mix("border", 30)],
        ["#switch-sm", "background-color", mix("border", 80)],
        ["#switch", "background-color", PALETTE.primary],
        ["#switch-sm [data-slot=switch-thumb]", "background-color", PALETTE.fg],
        ["#switch [data-slot=switch-thumb]", "background-color", DARK_FG],
        ["#tab-a", "background-color", mix("border", 30)],
        ["#tab-a", "border-top-color", PALETTE.border],
      ];
      for (const [sel, prop, value] of dark) {
        assert.equal((await style(page, sel, prop))[prop], await resolve(page, value), `${sel} ${prop}`);
      }
      assert.equal((await style(page, "#btn-destructive", "color")).color, "rgb(255, 255, 255)");
      // A caller's class overrides the component's own.
      const over = await style(page, "#btn-override", "background-color", "height");
      assert.deepEqual(over, { "background-color": await resolve(page, PALETTE["surface-0"]), height: "36px" });
    },
  },
  {
    name: "page styles and document language",
    async run(page) {
      const body = await style(page, "body", "font-size", "line-height", "user-select", "overflow", "font-family");
      assert.equal(body["font-size"], "13px");
      assert.equal(body["line-height"], "18.2px");
      assert.equal(body["user-select"], "none");
      assert.equal(body.overflow, "hidden");
      assert.match(body["font-family"], /^ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif$/);
      for (const sel of ["html", "body", "#root"]) near((await box(page, sel)).height, 800, `${sel} height`);
      assert.equal(await page.getAttribute("html", "lang"), "de");
      // The provider renders English; the static lookup agrees from the first
      // frame, and read German before the provider existed.
      assert.equal(await page.textContent("#texts"), "Cancel|Cancel");
      assert.equal(await page.getAttribute("#texts", "data-lang"), "en");
      assert.equal(await page.evaluate(() => window.firstStatic), "Abbrechen");
    },
  },
  {
    name: "overlays sit on layer 50 and open and close without animation",
    async run(page) {
      const cases = [
        ["#dialog-trigger", "[data-slot=dialog-content]", "[data-slot=dialog-overlay]"],
        ["#alert-trigger", "[data-slot=alert-dialog-content]", "[data-slot=alert-dialog-overlay]"],
        ["#command-trigger", "[data-slot=dialog-content]", "[data-slot=dialog-overlay]"],
        ["#popover-trigger", "[data-slot=popover-content]", null],
        ["#menu-trigger", "[data-slot=dropdown-menu-content]", null],
        ["#select", "[data-slot=select-content]", null],
      ];
      for (const [trigger, content, overlay] of cases) {
        await page.click(trigger);
        // Checked at once, in the frame after the click: no waiting.
        const seen = await page.evaluate(
          ([c, o]) => {
            const el = document.querySelector(c);
            if (!el) return null;
            const cs = getComputedStyle(el);
            const ov = o ? getComputedStyle(document.querySelector(o)) : null;
            return {
              z: cs.zIndex,
              animation: cs.animationName,
              opacity: cs.opacity,
              overlay: ov && { bg: ov.backgroundColor, z: ov.zIndex, animation: ov.animationName },
            };
          },
          [content, overlay],
        );
        assert.ok(seen, `${trigger}: ${content} not shown at once`);
        assert.deepEqual(
          { z: seen.z, animation: seen.animation, opacity: seen.opacity },
          { z: "50", animation: "none", opacity: "1" },
          trigger,
        );
        if (overlay) {
          assert.match(seen.overlay.bg, HALF_BLACK, trigger);
          assert.deepEqual({ z: seen.overlay.z, animation: seen.overlay.animation }, { z: "50", animation: "none" }, trigger);
        }
        await page.keyboard.press("Escape");
        assert.equal(await page.$(content), null, `${trigger}: ${content} still there after Escape`);
      }
    },
  },
  {
    name: "dialog close texts and command dialog's screen-reader texts",
    async run(page) {
      await page.click("#dialog-trigger");
      assert.equal(await page.textContent("[data-slot=dialog-content] > [data-slot=dialog-close] .sr-only"), "Close");
      // The footer's own close button comes after the caller's buttons; on a
      // wide window they form a right-aligned row.
      const footer = await page.$$eval("#dialog-footer > *", (els) => els.map((e) => e.textContent));
      assert.deepEqual(footer, ["OK", "Close"]);
      assert.deepEqual(await style(page, "#dialog-footer", "flex-direction", "justify-content"), {
        "flex-direction": "row",
        "justify-content": "flex-end",
      });
      await page.setViewportSize({ width: 500, height: 800 });
      assert.equal((await style(page, "#dialog-footer", "flex-direction"))["flex-direction"], "column-reverse");
      near((await box(page, "[data-slot=dialog-content]")).width, 500 - 32, "narrow dialog width");
      await page.setViewportSize({ width: 1280, height: 800 });
      near((await box(page, "[data-slot=dialog-content]")).width, 512, "dialog width");
      await page.keyboard.press("Escape");

      await page.click("#command-trigger");
      const names = await page.$eval("[data-slot=dialog-content]", (el) => ({
        title: document.getElementById(el.getAttribute("aria-labelledby")).textContent,
        description: document.getElementById(el.getAttribute("aria-describedby")).textContent,
      }));
      assert.deepEqual(names, { title: "Command Palette", description: "Search for a command to run..." });
      near((await box(page, "[data-slot=command-input-wrapper]")).height, 36, "command input row");
      near((await box(page, "[data-slot=command-input]")).height, 28, "command input");
      assert.equal(await page.getAttribute("[data-slot=command-item]", "data-selected"), "true");
      assert.equal(
        (await style(page, "[data-slot=command-item]", "background-color"))["background-color"],
        await resolve(page, PALETTE["surface-2"]),
      );
      await page.keyboard.press("Escape");

      await page.click("#alert-trigger");
      near((await box(page, "#alert-content")).width, 320, "small alert dialog width");
      const cols = await style(page, "[data-slot=alert-dialog-footer]", "display", "grid-template-columns");
      assert.equal(cols.display, "grid");
      assert.equal(cols["grid-template-columns"].split(" ").length, 2);
      assert.equal(await page.getAttribute("#alert-action", "data-variant"), "default");
      assert.equal(await page.getAttribute("#alert-cancel", "data-variant"), "outline");
    },
  },
  {
    name: "tooltips: page delay from the root provider, none inside the sidebar",
    async run(page) {
      // The page's time stands still: the 400 ms are the page's own.
      await stopTime(page, "#texts");
      await page.hover("#tooltip-trigger");
      await page.clock.runFor(399);
      assert.equal(await page.$("[data-slot=tooltip-content]"), null, "page tooltip opened before its delay");
      await page.clock.runFor(1);
      await page.waitForSelector("[data-slot=tooltip-content]");
      const tip = await style(page, "[data-slot=tooltip-content]", "background-color", "color", "font-size");
      assert.deepEqual(tip, {
        "background-color": await resolve(page, PALETTE.fg),
        color: await resolve(page, PALETTE["surface-0"]),
        "font-size": "12px",
      });
      // A 10 px square turned 45 degrees.
      assert.deepEqual(await style(page, "[data-slot=tooltip-content] svg", "width", "height", "rotate"), {
        width: "10px",
        height: "10px",
        rotate: "45deg",
      });

      // Inside the sidebar it opens a moment of the page's time later, far
      // within the page's delay.
      await page.hover("#row");
      await page.clock.runFor(1);
      await page.waitForSelector("[data-slot=tooltip-content]:has-text('Pods — hint')");
    },
  },
  {
    name: "Ctrl or Cmd+B flips the sidebar state and writes the cookie; the static sidebar stays",
    async run(page, context) {
      // From a nested address, so a cookie without its own path would land
      // under "/deep" instead of "/".
      await page.goto(new URL("/deep/page", page.url()).href);
      await page.waitForSelector("#sidebar");
      const before = await box(page, "#sidebar");
      assert.equal(await page.textContent("#sidebar-state"), "expanded");
      await page.keyboard.press("Control+b");
      assert.equal(await page.textContent("#sidebar-state"), "collapsed");
      assert.match(await page.evaluate(() => document.cookie), /(^|; )sidebar_state=false(;|$)/);
      const [cookie] = (await context.cookies()).filter((c) => c.name === "sidebar_state");
      assert.equal(cookie.path, "/");
      const ttl = cookie.expires - Date.now() / 1000;
      assert.ok(ttl > 604800 - 60 && ttl <= 604800 + 1, `cookie lifetime ${ttl}`);
      assert.deepEqual(await box(page, "#sidebar"), before);
      await page.keyboard.press("Meta+B");
      assert.equal(await page.textContent("#sidebar-state"), "expanded");
      assert.match(await page.evaluate(() => document.cookie), /(^|; )sidebar_state=true(;|$)/);
      assert.deepEqual(await box(page, "#sidebar"), before);
    },
  },
  {
    name: "focus ring and invalid fields",
    async run(page) {
      await page.click("#input");
      // The ring fades in: its transitions end before it is measured.
      await page.waitForFunction(() => document.querySelector("#input").getAnimations().every((a) => a.playState === "finished"));
      const focused = await style(page, "#input", "box-shadow", "border-top-color");
      assert.match(focused["box-shadow"], /0px 0px 0px 3px/);
      assert.equal(focused["border-top-color"], await resolve(page, PALETTE.primary));
      const invalid = await style(page, "#input-invalid", "border-top-color");
      assert.equal(invalid["border-top-color"], await resolve(page, PALETTE["status-error"]));
    },
  },
  {
    name: "menus: destructive and inset items, separators, content size",
    async run(page) {
      await page.click("#menu-trigger");
      assert.equal(
        (await style(page, "#menu-destructive", "color")).color,
        await resolve(page, PALETTE["status-error"]),
      );
      assert.equal((await style(page, "#menu-inset", "padding-left"))["padding-left"], "32px");
      assert.equal((await style(page, "#menu-item", "padding-left"))["padding-left"], "8px");
      near((await box(page, "[data-slot=dropdown-menu-separator]")).height, 1, "separator");
      assert.equal((await style(page, "#menu-content", "min-width"))["min-width"], "128px");
      const trig = await box(page, "#menu-trigger");
      const menu = await box(page, "#menu-content");
      near(menu.y - (trig.y + trig.height), 4, "dropdown offset", 0.5);
      await page.keyboard.press("Escape");

      await page.click("#context-trigger", { button: "right" });
      await page.waitForSelector("[data-slot=context-menu-content]", { timeout: 500 });
      assert.equal((await style(page, "#context-content", "z-index"))["z-index"], "50");
    },
  },
  {
    name: "select in popper position is as wide as its trigger, one unit below",
    async run(page) {
      await page.click("#select");
      const trig = await box(page, "#select");
      const content = await box(page, "#select-content");
      near(content.y - (trig.y + trig.height), 4, "select offset", 0.5);
      assert.ok(content.width >= Math.max(trig.width, 128) - 0.05, `select content width ${content.width}`);
      const chosen = await page.$eval("[data-slot=select-item][data-state=checked]", (el) => ({
        text: el.textContent,
        icon: !!el.querySelector("[data-slot=select-item-indicator] svg"),
      }));
      assert.deepEqual(chosen, { text: "Beta", icon: true });
    },
  },
  {
    name: "button group joins its children",
    async run(page) {
      const radii = await page.$$eval("#group > *", (els) =>
        els.map((e) => {
          const cs = getComputedStyle(e);
          return [cs.borderTopLeftRadius, cs.borderTopRightRadius, cs.borderLeftWidth];
        }),
      );
      assert.deepEqual(radii, [
        ["4px", "0px", "1px"],
        ["0px", "0px", "0px"],
        ["0px", "4px", "0px"],
      ]);
    },
  },
  {
    name: "toaster: class, icons and colours",
    async run(page) {
      await page.click("#toast-trigger");
      await page.waitForSelector("[data-sonner-toast]", { timeout: 2000 });
      assert.equal(await page.getAttribute("[data-sonner-toaster]", "class"), "toaster group");
      const icon = await box(page, "[data-sonner-toast] [data-icon] svg");
      assert.deepEqual([icon.width, icon.height], [16, 16]);
      assert.match(await page.getAttribute("[data-sonner-toast] [data-icon] svg", "class"), /lucide-octagon-x/);
      const t = await style(page, "[data-sonner-toast]", "background-color", "color", "border-top-color", "border-top-left-radius");
      assert.deepEqual(t, {
        "background-color": await resolve(page, PALETTE["surface-1"]),
        color: await resolve(page, PALETTE.fg),
        "border-top-color": await resolve(page, PALETTE.border),
        "border-top-left-radius": "4px",
      });
    },
  },
  {
    name: "update nudge runs and stops for reduced motion",
    async run(page) {
      const anim = await style(page, "#nudge", "animation-name", "animation-duration", "animation-iteration-count", "animation-timing-function");
      assert.deepEqual(anim, {
        "animation-name": "update-nudge",
        "animation-duration": "3s",
        "animation-iteration-count": "infinite",
        "animation-timing-function": "ease-in-out",
      });
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal((await style(page, "#nudge", "animation-name"))["animation-name"], "none");
    },
  },
];
