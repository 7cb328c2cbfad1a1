package tools

import (
	"context"
	"encoding/json"
	"fmt"
	"strings"

	"k8s.io/client-go/kubernetes"
)

// deepCRD builds a CustomResourceDefinition of a job-like kind whose schema embeds the API
// server's own JobTemplateSpec, and with it a full PodSpec with affinity terms, volumes and
// probes, so that schema-driven features meet a deeply nested, real-world schema. The schema
// comes from the server's OpenAPI v3 document with every $ref inlined, because a CRD schema
// cannot refer to other schemas.
func deepCRD(ctx context.Context, c kubernetes.Interface, minDepth int) ([]byte, error) {
	raw, err := c.Discovery().RESTClient().Get().AbsPath("/openapi/v3/apis/batch/v1").DoRaw(ctx)
	if err != nil {
		return nil, fmt.Errorf("deep-crd: OpenAPI v3 of batch/v1: %w", err)
	}
	var doc struct {
		Components struct {
			Schemas map[string]map[string]any `json:"schemas"`
		} `json:"components"`
	}
	if err := json.Unmarshal(raw, &doc); err != nil {
		return nil, fmt.Errorf("deep-crd: OpenAPI v3 of batch/v1: %w", err)
	}
	in := inliner{schemas: doc.Components.Schemas, stack: map[string]bool{}}
	jobTemplate, err := in.ref("io.k8s.api.batch.v1.JobTemplateSpec")
	if err != nil {
		return nil, err
	}
	obj := func(desc string, props map[string]any, required ...string) map[string]any {
		m := map[string]any{"type": "object", "description": desc, "properties": props}
		if len(required) > 0 {
			m["required"] = required
		}
		return m
	}
	arr := func(desc string, item map[string]any) map[string]any {
		return map[string]any{"type": "array", "description": desc, "items": item}
	}
	str := func(desc string) map[string]any { return map[string]any{"type": "string", "description": desc} }
	job := obj("A job of the stage.", map[string]any{
		"name":    str("Name of the job."),
		"retries": map[string]any{"type": "integer", "format": "int32", "description": "How often a failed job is retried."},
		"run": obj("How the job runs.", map[string]any{
			"timeoutSeconds": map[string]any{"type": "integer", "format": "int64", "description": "Deadline of one attempt."},
			"jobTemplate":    jobTemplate,
		}, "jobTemplate"),
	}, "name", "run")
	stage := obj("One stage of the pipeline; its groups run in order, the jobs of a group in parallel.", map[string]any{
		"name": str("Name of the stage."),
		"groups": arr("Groups of jobs.", obj("Jobs that run in parallel.", map[string]any{
			"name": str("Name of the group."),
			"jobs": arr("Jobs of the group.", job),
		})),
	}, "name")
	schema := obj("A pipeline of stages whose jobs carry a full Job template.", map[string]any{
		"apiVersion": str("APIVersion of the object."),
		"kind":       str("Kind of the object."),
		"metadata":   map[string]any{"type": "object"},
		"spec": obj("Desired state of the pipeline.", map[string]any{
			"schedule": str("Cron schedule of the pipeline, empty to run once."),
			"stages":   arr("Stages, run in order.", stage),
		}),
		"status": obj("Observed state of the pipeline.", map[string]any{
			"phase":           str("Phase of the current run."),
			"completedStages": map[string]any{"type": "integer", "format": "int32", "description": "Stages done."},
		}),
	})
	if d := jsonDepth(schema); d < minDepth {
		return nil, fmt.Errorf("deep-crd: schema nests only %d levels, want %d", d, minDepth)
	}
	crd := map[string]any{
		"apiVersion": "apiextensions.k8s.io/v1",
		"kind":       "CustomResourceDefinition",
		"metadata":   map[string]any{"name": "pipelines.deep.orvu.test"},
		"spec": map[string]any{
			"group": "deep.orvu.test",
			"names": map[string]any{"kind": "Pipeline", "listKind": "PipelineList", "plural": "pipelines", "singular": "pipeline", "shortNames": []string{"pl"}},
			"scope": "Namespaced",
			"versions": []any{map[string]any{
				"name": "v1", "served": true, "storage": true,
				"schema":       map[string]any{"openAPIV3Schema": schema},
				"subresources": map[string]any{"status": map[string]any{}},
				"additionalPrinterColumns": []any{
					map[string]any{"name": "Phase", "type": "string", "jsonPath": ".status.phase"},
					map[string]any{"name": "Age", "type": "date", "jsonPath": ".metadata.creationTimestamp"},
				},
			}},
		},
	}
	return json.Marshal(crd)
}

type inliner struct {
	schemas map[string]map[string]any
	stack   map[string]bool
}

func (in *inliner) ref(name string) (map[string]any, error) {
	switch name {
	case "io.k8s.apimachinery.pkg.api.resource.Quantity", "io.k8s.apimachinery.pkg.util.intstr.IntOrString":
		return map[string]any{"x-kubernetes-int-or-string": true}, nil
	case "io.k8s.apimachinery.pkg.apis.meta.v1.Time", "io.k8s.apimachinery.pkg.apis.meta.v1.MicroTime":
		return map[string]any{"type": "string", "format": "date-time"}, nil
	case "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta":
		// Inside a template only labels and annotations matter, as in generated CRDs.
		strMap := map[string]any{"type": "object", "additionalProperties": map[string]any{"type": "string"}}
		return map[string]any{"type": "object", "properties": map[string]any{"labels": strMap, "annotations": strMap}}, nil
	case "io.k8s.apimachinery.pkg.runtime.RawExtension":
		return map[string]any{"type": "object", "x-kubernetes-preserve-unknown-fields": true}, nil
	}
	s, ok := in.schemas[name]
	if !ok {
		return nil, fmt.Errorf("deep-crd: schema %s not in the OpenAPI document", name)
	}
	if in.stack[name] {
		return map[string]any{"type": "object", "x-kubernetes-preserve-unknown-fields": true}, nil
	}
	in.stack[name] = true
	defer delete(in.stack, name)
	return in.convert(s)
}

// convert turns one OpenAPI v3 schema into a structural CRD schema: references inlined, and
// only what CRD validation accepts kept (defaults and list-map markers are dropped because
// they would have to hold for the inlined copies too).
func (in *inliner) convert(s map[string]any) (map[string]any, error) {
	if r, ok := s["$ref"].(string); ok {
		return in.ref(strings.TrimPrefix(r, "#/components/schemas/"))
	}
	if all, ok := s["allOf"].([]any); ok && len(all) == 1 {
		inner, err := in.convert(all[0].(map[string]any))
		if err != nil {
			return nil, err
		}
		if d, ok := s["description"].(string); ok {
			inner["description"] = shortDescription(d)
		}
		return inner, nil
	}
	out := map[string]any{}
	for _, k := range []string{"type", "format", "enum", "required"} {
		if v, ok := s[k]; ok {
			out[k] = v
		}
	}
	if d, ok := s["description"].(string); ok {
		out["description"] = shortDescription(d)
	}
	if props, ok := s["properties"].(map[string]any); ok {
		conv := map[string]any{}
		for k, v := range props {
			c, err := in.convert(v.(map[string]any))
			if err != nil {
				return nil, err
			}
			conv[k] = c
		}
		out["properties"] = conv
		out["type"] = "object"
	}
	if items, ok := s["items"].(map[string]any); ok {
		c, err := in.convert(items)
		if err != nil {
			return nil, err
		}
		out["items"] = c
	}
	if ap, ok := s["additionalProperties"].(map[string]any); ok {
		c, err := in.convert(ap)
		if err != nil {
			return nil, err
		}
		out["additionalProperties"] = c
	}
	if _, ok := out["type"]; !ok {
		out["type"] = "object"
		out["x-kubernetes-preserve-unknown-fields"] = true
	}
	return out, nil
}

// shortDescription keeps the first sentence: the full texts would take the CRD past etcd's
// request size once every reference is inlined.
func shortDescription(d string) string {
	if i := strings.Index(d, ". "); i > 0 {
		d = d[:i+1]
	}
	if len(d) > 200 {
		d = d[:200]
	}
	return d
}

func jsonDepth(v any) int {
	best := 0
	switch t := v.(type) {
	case map[string]any:
		for _, c := range t {
			best = max(best, jsonDepth(c))
		}
		return best + 1
	case []any:
		for _, c := range t {
			best = max(best, jsonDepth(c))
		}
		return best + 1
	}
	return 0
}
