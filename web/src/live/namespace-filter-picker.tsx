// The namespace picker: a button that opens a searchable list of namespaces,
// several of which may be chosen; the list stays open while choosing.
import { useState } from "react";
import { CheckIcon, ChevronDownIcon, FilterXIcon } from "lucide-react";
import { useT } from "../i18n";
import { cn } from "../lib/utils";
import { Button } from "../components/ui/button";
import { Popover, PopoverContent, PopoverTrigger } from "../components/ui/popover";
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from "../components/ui/command";
import { namespace_filter_label } from "./namespace-filter-store";

// The value of the "all namespaces" item: no namespace can be named so (names
// are lower case), so it never collides with one.
export const ALL_ITEM_VALUE = "__alle__";

// Removes a chosen name, or appends an unchosen one at the end.
export function toggleNamespace(selected: readonly string[], name: string): string[] {
  return selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];
}

export function NamespaceFilterPicker({
  available,
  selected,
  onChange,
}: {
  available: readonly string[];
  selected: readonly string[];
  onChange: (names: string[]) => void;
}) {
  const { t } = useT();
  const [open, setOpen] = useState(false);
  const empty = selected.length === 0;
  return (
    <div className="flex items-center gap-1">
      <Popover open={open} onOpenChange={setOpen}>
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            size="sm"
            role="combobox"
            aria-expanded={open}
            aria-label={t("ns.filterLabel")}
            className={cn("max-w-64 justify-between", empty && "text-muted-foreground")}
          >
            <span className="truncate">{namespace_filter_label(selected)}</span>
            <ChevronDownIcon className="opacity-50" />
          </Button>
        </PopoverTrigger>
        <PopoverContent align="start" className="w-64 p-0">
          <Command>
            <CommandInput placeholder={t("ns.search")} />
            <CommandList>
              <CommandEmpty>{t("ns.noMatch")}</CommandEmpty>
              <CommandGroup>
                <CommandItem value={ALL_ITEM_VALUE} keywords={[t("ns.all")]} onSelect={() => onChange([])}>
                  <CheckIcon className={cn(!empty && "invisible")} data-checked={empty || undefined} />
                  {t("ns.all")}
                </CommandItem>
              </CommandGroup>
              <CommandGroup>
                {available.map((name) => {
                  const on = selected.includes(name);
                  return (
                    <CommandItem key={name} value={name} onSelect={() => onChange(toggleNamespace(selected, name))}>
                      <CheckIcon className={cn(!on && "invisible")} data-checked={on || undefined} />
                      <span className="truncate">{name}</span>
                    </CommandItem>
                  );
                })}
              </CommandGroup>
            </CommandList>
          </Command>
        </PopoverContent>
      </Popover>
      {!empty && (
        <Button variant="ghost" size="icon-sm" title={t("ns.reset")} aria-label={t("ns.reset")} onClick={() => onChange([])}>
          <FilterXIcon />
        </Button>
      )}
    </div>
  );
}
