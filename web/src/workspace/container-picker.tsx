// The container select of the shell and log tabs: shown only when the pod
// has more than one container; it shows the effective container, else the
// first.
import { useT } from "../i18n";

export function ContainerPicker({
  names,
  value,
  onPick,
}: {
  names: readonly string[] | null;
  value: string | null;
  onPick(name: string): void;
}) {
  const { t } = useT();
  if (!names || names.length < 2) return null;
  return (
    <select
      aria-label={t("shell.container")}
      className="rounded-md border border-input bg-background px-1.5 py-0.5"
      value={value ?? names[0]}
      onChange={(e) => onPick(e.target.value)}
    >
      {names.map((n) => (
        <option key={n} value={n}>
          {n}
        </option>
      ))}
    </select>
  );
}
