// The release-notes tab: the notes of one version as the back end answers
// them (the built-in changelog for the running version, the manifest's notes
// for an offered one), or the no-notes line.
import { useEffect, useState } from "react";
import { useT } from "../i18n";
import { errorText } from "../lib/error-toast";
import { Markdown } from "./markdown";
import { useUpdateServices } from "./services";

type State = { state: "loading" } | { state: "ready"; notes: string | null } | { state: "error"; message: string };

export function ReleaseNotesView({ version }: { version: string }) {
  const { t } = useT();
  const services = useUpdateServices();
  const [s, setS] = useState<State>({ state: "loading" });

  useEffect(() => {
    let live = true;
    setS({ state: "loading" });
    services.notes(version).then(
      (notes) => {
        if (live) setS({ state: "ready", notes: notes && notes.trim() ? notes : null });
      },
      (err) => {
        if (live) setS({ state: "error", message: errorText(err) });
      },
    );
    return () => {
      live = false;
    };
  }, [services, version]);

  return (
    <div
      data-slot="tab-view"
      data-kind="releaseNotes"
      data-status={s.state}
      className="h-full overflow-auto p-4"
    >
      <div className="mx-auto max-w-3xl">
        <h1 className="mb-3 text-lg font-semibold">
          {t("notes.title")} {version}
        </h1>
        {s.state === "loading" && <p className="text-sm text-muted-foreground">{t("common.loading")}</p>}
        {s.state === "error" && (
          <p data-slot="notes-error" className="text-sm text-destructive">
            {s.message}
          </p>
        )}
        {s.state === "ready" &&
          (s.notes === null ? (
            <p data-slot="notes-none" className="text-sm text-muted-foreground">
              {t("notes.none")}
            </p>
          ) : (
            <Markdown source={s.notes} />
          ))}
      </div>
    </div>
  );
}
